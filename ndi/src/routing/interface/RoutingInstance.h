// A router: a source published under a name, with no frames of its own, that
// tells every receiver to go to another source (SendInstance::setRoute) and
// tells them again when the route changes. Receivers keep a metadata-only
// connection to it (SourceFollower), which is what it counts.
//
// Thread rule: thread-safe.
#pragma once

#include <string>

#include "NDIlib.h"
#include "SendInstance.h"

namespace kestrel::ndi {

class RoutingInstance {
 public:
  // Throws as SendInstance does.
  explicit RoutingInstance(const NDIlib_routing_create_t& settings);

  // By the name a finder lists; an empty one clears the route.
  void change(const std::string& sourceName) { source.setRoute(sourceName); }
  int connectionCount(uint32_t timeoutMs) { return source.connectionCount(timeoutMs); }
  const NDIlib_source_t& sourceRecord() const { return source.source(); }

 private:
  static NDIlib_send_create_t sendSettings(const NDIlib_routing_create_t& settings);
  SendInstance source;
};

}  // namespace kestrel::ndi
