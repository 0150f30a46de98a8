#include "RoutingInstance.h"

namespace kestrel::ndi {

NDIlib_send_create_t RoutingInstance::sendSettings(const NDIlib_routing_create_t& settings) {
  NDIlib_send_create_t out;
  out.p_ndi_name = settings.p_ndi_name;
  out.p_groups = settings.p_groups;
  out.clock_video = false;
  out.clock_audio = false;
  return out;
}

RoutingInstance::RoutingInstance(const NDIlib_routing_create_t& settings) : source(sendSettings(settings)) {}

}  // namespace kestrel::ndi
