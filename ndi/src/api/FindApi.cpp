// The C operations of discovery, each through the one guard (CBoundary.h).
#include "CBoundary.h"
#include "Finder.h"
#include "NDIlib.h"

using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::discovery::Finder;

extern "C" {

NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings) {
  return guard(
      NDIlib_find_instance_t{nullptr},
      [&] {
        Finder::Options options;
        if (p_create_settings != nullptr) {
          options.showLocalSources = p_create_settings->show_local_sources;
          if (p_create_settings->p_groups != nullptr) options.groups = p_create_settings->p_groups;
          if (p_create_settings->p_extra_ips != nullptr) options.extraHosts = p_create_settings->p_extra_ips;
        }
        return reinterpret_cast<NDIlib_find_instance_t>(new Finder(options));
      },
      "finder");
}

void NDIlib_find_destroy(NDIlib_find_instance_t p_instance) {
  guard([&] { delete reinterpret_cast<Finder*>(p_instance); });
}

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms) {
  return guardOn<Finder>(p_instance, false, [&](Finder& f) { return f.waitForChange(timeout_in_ms); });
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                       uint32_t* p_no_sources) {
  uint32_t count = 0;
  const NDIlib_source_t* records = guardOn<Finder>(p_instance, static_cast<const NDIlib_source_t*>(nullptr),
                                                   [&](Finder& f) { return f.currentSources(count); });
  if (records == nullptr) count = 0;
  if (p_no_sources != nullptr) *p_no_sources = count;
  return records;
}

}  // extern "C"
