// The receiving C operations, each through the one guard (CBoundary.h).
#include "AudioRecords.h"
#include "CBoundary.h"
#include "NDIlib.h"
#include "RecvInstance.h"

using kestrel::ndi::AudioRecords;
using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::RecvInstance;

extern "C" {

NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings) {
  if (!p_create_settings) return nullptr;
  return guard(
      NDIlib_recv_instance_t{nullptr},
      [&] { return reinterpret_cast<NDIlib_recv_instance_t>(new RecvInstance(*p_create_settings)); },
      "receiver");
}

void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance) {
  guard([&] { delete reinterpret_cast<RecvInstance*>(p_instance); });
}

void NDIlib_recv_connect(NDIlib_recv_instance_t p_instance, const NDIlib_source_t* p_src) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.connect(p_src); });
}

bool NDIlib_recv_set_tally(NDIlib_recv_instance_t p_instance, const NDIlib_tally_t* p_tally) {
  if (!p_tally) return false;
  return guardOn<RecvInstance>(p_instance, false, [&](RecvInstance& r) { return r.setTally(*p_tally); });
}

bool NDIlib_recv_send_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_metadata) return false;
  return guardOn<RecvInstance>(p_instance, false,
                               [&](RecvInstance& r) { return r.sendMetadata(*p_metadata); });
}

NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v2_t* p_audio_data,
                                           NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms) {
  if (!p_instance) return NDIlib_frame_type_none;
  return guardOn<RecvInstance>(p_instance, NDIlib_frame_type_error, [&](RecvInstance& r) {
    return r.capture(p_video_data, p_audio_data, p_metadata, timeout_in_ms);
  });
}

void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.freeVideo(p_video_data); });
}

void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.freeAudio(p_audio_data); });
}

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.freeMetadata(p_metadata); });
}

void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance, NDIlib_recv_performance_t* p_total,
                                 NDIlib_recv_performance_t* p_dropped) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.performance(p_total, p_dropped); });
}

int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance) {
  return guardOn<RecvInstance>(p_instance, 0, [](RecvInstance& r) { return r.connected() ? 1 : 0; });
}

void NDIlib_recv_get_queue(NDIlib_recv_instance_t p_instance, NDIlib_recv_queue_t* p_total) {
  if (!p_total) return;
  *p_total = NDIlib_recv_queue_t{};
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.waiting(*p_total); });
}

NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                           NDIlib_video_frame_v2_t* p_video_data,
                                           NDIlib_audio_frame_v3_t* p_audio_data,
                                           NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms) {
  NDIlib_audio_frame_v2_t planar;
  const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(
      p_instance, p_video_data, p_audio_data ? &planar : nullptr, p_metadata, timeout_in_ms);
  if (type == NDIlib_frame_type_audio) AudioRecords::toV3(planar, *p_audio_data);
  return type;
}

void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                               const NDIlib_audio_frame_v3_t* p_audio_data) {
  guardOn<RecvInstance>(p_instance,
                        [&](RecvInstance& r) { r.freeData(p_audio_data ? p_audio_data->p_data : nullptr); });
}

void NDIlib_recv_free_string(NDIlib_recv_instance_t p_instance, const char* p_string) {
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.freeData(p_string); });
}

void NDIlib_recv_add_connection_metadata(NDIlib_recv_instance_t p_instance,
                                         const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_metadata) return;
  guardOn<RecvInstance>(p_instance, [&](RecvInstance& r) { r.addConnectionMetadata(*p_metadata); });
}

void NDIlib_recv_clear_connection_metadata(NDIlib_recv_instance_t p_instance) {
  guardOn<RecvInstance>(p_instance, [](RecvInstance& r) { r.clearConnectionMetadata(); });
}

}  // extern "C"
