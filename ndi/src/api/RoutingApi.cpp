// The routing C operations, each through the one guard (CBoundary.h).
#include "CBoundary.h"
#include "NDIlib.h"
#include "RoutingInstance.h"

using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::RoutingInstance;

extern "C" {

NDIlib_routing_instance_t NDIlib_routing_create(const NDIlib_routing_create_t* p_create_settings) {
  if (!p_create_settings) return nullptr;
  return guard(
      NDIlib_routing_instance_t{nullptr},
      [&] { return reinterpret_cast<NDIlib_routing_instance_t>(new RoutingInstance(*p_create_settings)); },
      "router");
}

void NDIlib_routing_destroy(NDIlib_routing_instance_t p_instance) {
  guard([&] { delete reinterpret_cast<RoutingInstance*>(p_instance); });
}

bool NDIlib_routing_change(NDIlib_routing_instance_t p_instance, const NDIlib_source_t* p_source) {
  if (!p_source || !p_source->p_ndi_name || !*p_source->p_ndi_name) return NDIlib_routing_clear(p_instance);
  return guardOn<RoutingInstance>(p_instance, false, [&](RoutingInstance& r) {
    r.change(p_source->p_ndi_name);
    return true;
  });
}

bool NDIlib_routing_clear(NDIlib_routing_instance_t p_instance) {
  return guardOn<RoutingInstance>(p_instance, false, [](RoutingInstance& r) {
    r.change("");
    return true;
  });
}

int NDIlib_routing_get_no_connections(NDIlib_routing_instance_t p_instance, uint32_t timeout_in_ms) {
  return guardOn<RoutingInstance>(p_instance, 0,
                                  [&](RoutingInstance& r) { return r.connectionCount(timeout_in_ms); });
}

const NDIlib_source_t* NDIlib_routing_get_source_name(NDIlib_routing_instance_t p_instance) {
  return guardOn<RoutingInstance>(p_instance, static_cast<const NDIlib_source_t*>(nullptr),
                                  [](RoutingInstance& r) { return &r.sourceRecord(); });
}

}  // extern "C"
