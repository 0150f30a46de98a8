// The C operations of discovery.
#include "Finder.h"
#include "NDIlib.h"
#include "StartFailure.h"

using kestrel::ndi::discovery::Finder;

namespace {

Finder* finderOf(NDIlib_find_instance_t instance) { return reinterpret_cast<Finder*>(instance); }

}  // namespace

extern "C" {

NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings) {
  try {
    Finder::Options options;
    if (p_create_settings != nullptr) {
      options.showLocalSources = p_create_settings->show_local_sources;
      if (p_create_settings->p_groups != nullptr) options.groups = p_create_settings->p_groups;
      if (p_create_settings->p_extra_ips != nullptr) options.extraHosts = p_create_settings->p_extra_ips;
    }
    return reinterpret_cast<NDIlib_find_instance_t>(new Finder(options));
  } catch (const std::exception& error) {
    kestrel::ndi::reportStartFailure("finder", error);
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void NDIlib_find_destroy(NDIlib_find_instance_t p_instance) { delete finderOf(p_instance); }

bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms) {
  if (p_instance == nullptr) return false;
  try {
    return finderOf(p_instance)->waitForChange(timeout_in_ms);
  } catch (...) {
    return false;
  }
}

const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                       uint32_t* p_no_sources) {
  uint32_t count = 0;
  const NDIlib_source_t* records = nullptr;
  if (p_instance != nullptr) {
    try {
      records = finderOf(p_instance)->currentSources(count);
    } catch (...) {
      count = 0;
      records = nullptr;
    }
  }
  if (p_no_sources != nullptr) *p_no_sources = count;
  return records;
}

}  // extern "C"
