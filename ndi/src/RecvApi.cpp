// The receiving C operations. No exception crosses this boundary: a failure
// becomes the vendor's answer (null, false, no frame).
#include "NDIlib.h"
#include "RecvInstance.h"
#include "StartFailure.h"

using kestrel::ndi::RecvInstance;

namespace {
RecvInstance* instance(NDIlib_recv_instance_t handle) { return reinterpret_cast<RecvInstance*>(handle); }
}  // namespace

extern "C" {

NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings) {
  if (!p_create_settings) return nullptr;
  try {
    return reinterpret_cast<NDIlib_recv_instance_t>(new RecvInstance(*p_create_settings));
  } catch (const std::exception& error) {
    kestrel::ndi::reportStartFailure("receiver", error);
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance) {
  try {
    delete instance(p_instance);
  } catch (...) {
  }
}

bool NDIlib_recv_set_tally(NDIlib_recv_instance_t p_instance, const NDIlib_tally_t* p_tally) {
  if (!p_instance || !p_tally) return false;
  try {
    return instance(p_instance)->setTally(*p_tally);
  } catch (...) {
    return false;
  }
}

bool NDIlib_recv_send_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_instance || !p_metadata) return false;
  try {
    return instance(p_instance)->sendMetadata(*p_metadata);
  } catch (...) {
    return false;
  }
}

NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data,
                                           NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms) {
  if (!p_instance) return NDIlib_frame_type_none;
  try {
    return instance(p_instance)->capture(p_video_data, p_audio_data, p_metadata, timeout_in_ms);
  } catch (...) {
    return NDIlib_frame_type_error;
  }
}

void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data) {
  if (!p_instance) return;
  try {
    instance(p_instance)->freeVideo(p_video_data);
  } catch (...) {
  }
}

void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data) {
  if (!p_instance) return;
  try {
    instance(p_instance)->freeAudio(p_audio_data);
  } catch (...) {
  }
}

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_instance) return;
  try {
    instance(p_instance)->freeMetadata(p_metadata);
  } catch (...) {
  }
}

void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance, NDIlib_recv_performance_t* p_total,
                                 NDIlib_recv_performance_t* p_dropped) {
  if (!p_instance) return;
  try {
    instance(p_instance)->performance(p_total, p_dropped);
  } catch (...) {
  }
}

int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance) {
  if (!p_instance) return 0;
  return instance(p_instance)->connected() ? 1 : 0;
}

}  // extern "C"
