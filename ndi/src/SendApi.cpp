// The sending C operations. No exception crosses this boundary: a failure
// becomes the vendor's answer (null, 0, false, no frame).
#include <cstdio>
#include <stdexcept>

#include "NDIlib.h"
#include "SendInstance.h"
#include "StartFailure.h"

using kestrel::ndi::SendInstance;

namespace {
SendInstance* instance(NDIlib_send_instance_t handle) { return reinterpret_cast<SendInstance*>(handle); }
}  // namespace

extern "C" {

NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings) {
  if (!p_create_settings) return nullptr;
  try {
    return reinterpret_cast<NDIlib_send_instance_t>(new SendInstance(*p_create_settings));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "kestrel-ndi: sender refused: %s\n", e.what());
    std::fflush(stderr);
    return nullptr;
  } catch (const std::exception& error) {
    kestrel::ndi::reportStartFailure("sender", error);
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void NDIlib_send_destroy(NDIlib_send_instance_t p_instance) {
  try {
    delete instance(p_instance);
  } catch (...) {
  }
}

void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance,
                                     const NDIlib_video_frame_v2_t* p_video_data) {
  if (!p_instance) return;
  try {
    instance(p_instance)->sendVideo(p_video_data);
  } catch (...) {
    // Out of memory for this frame: it is dropped.
  }
}

void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data) {
  if (!p_instance || !p_audio_data) return;
  try {
    instance(p_instance)->sendAudio(*p_audio_data);
  } catch (...) {
  }
}

void NDIlib_send_send_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_instance || !p_metadata) return;
  try {
    instance(p_instance)->sendMetadata(*p_metadata);
  } catch (...) {
  }
}

int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms) {
  if (!p_instance) return 0;
  try {
    return instance(p_instance)->connectionCount(timeout_in_ms);
  } catch (...) {
    return 0;
  }
}

bool NDIlib_send_get_tally(NDIlib_send_instance_t p_instance, NDIlib_tally_t* p_tally,
                           uint32_t timeout_in_ms) {
  if (!p_instance) return false;
  try {
    return instance(p_instance)->tally(p_tally, timeout_in_ms);
  } catch (...) {
    return false;
  }
}

NDIlib_frame_type_e NDIlib_send_capture(NDIlib_send_instance_t p_instance,
                                        NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms) {
  if (!p_instance) return NDIlib_frame_type_none;
  try {
    return instance(p_instance)->capture(p_metadata, timeout_in_ms);
  } catch (...) {
    return NDIlib_frame_type_none;
  }
}

void NDIlib_send_free_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_instance) return;
  try {
    instance(p_instance)->freeMetadata(p_metadata);
  } catch (...) {
  }
}

}  // extern "C"
