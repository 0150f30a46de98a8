// The sending C operations, each through the one guard (CBoundary.h).
#include "AudioRecords.h"
#include "CBoundary.h"
#include "NDIlib.h"
#include "SendInstance.h"

using kestrel::ndi::AudioRecords;
using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::SendInstance;

extern "C" {

NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings) {
  if (!p_create_settings) return nullptr;
  return guard(
      NDIlib_send_instance_t{nullptr},
      [&] { return reinterpret_cast<NDIlib_send_instance_t>(new SendInstance(*p_create_settings)); },
      "sender");
}

void NDIlib_send_destroy(NDIlib_send_instance_t p_instance) {
  guard([&] { delete reinterpret_cast<SendInstance*>(p_instance); });
}

// Out of memory for a frame: that frame is dropped.
void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance,
                                     const NDIlib_video_frame_v2_t* p_video_data) {
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.sendVideo(p_video_data); });
}

// The asynchronous send, then the wait that lets go of the caller's buffer.
void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_video_frame_v2_t* p_video_data) {
  if (!p_video_data) return;
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) {
    s.sendVideo(p_video_data);
    s.sendVideo(nullptr);
  });
}

void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v2_t* p_audio_data) {
  if (!p_audio_data) return;
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.sendAudio(*p_audio_data); });
}

void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p_instance,
                               const NDIlib_audio_frame_v3_t* p_audio_data) {
  if (!p_audio_data) return;
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) {
    NDIlib_audio_frame_v2_t planar;
    if (AudioRecords::toV2(*p_audio_data, planar))
      s.sendAudio(planar);
    else
      s.refuseAudio("audio FourCC other than FLTP");
  });
}

void NDIlib_send_send_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_metadata) return;
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.sendMetadata(*p_metadata); });
}

int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms) {
  return guardOn<SendInstance>(p_instance, 0,
                               [&](SendInstance& s) { return s.connectionCount(timeout_in_ms); });
}

bool NDIlib_send_get_tally(NDIlib_send_instance_t p_instance, NDIlib_tally_t* p_tally,
                           uint32_t timeout_in_ms) {
  return guardOn<SendInstance>(p_instance, false,
                               [&](SendInstance& s) { return s.tally(p_tally, timeout_in_ms); });
}

NDIlib_frame_type_e NDIlib_send_capture(NDIlib_send_instance_t p_instance,
                                        NDIlib_metadata_frame_t* p_metadata, uint32_t timeout_in_ms) {
  return guardOn<SendInstance>(p_instance, NDIlib_frame_type_none,
                               [&](SendInstance& s) { return s.capture(p_metadata, timeout_in_ms); });
}

void NDIlib_send_free_metadata(NDIlib_send_instance_t p_instance, const NDIlib_metadata_frame_t* p_metadata) {
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.freeMetadata(p_metadata); });
}

void NDIlib_send_set_failover(NDIlib_send_instance_t p_instance, const NDIlib_source_t* p_failover_source) {
  const char* name = p_failover_source && p_failover_source->p_ndi_name ? p_failover_source->p_ndi_name : "";
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.setFailover(name); });
}

void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t p_instance,
                                         const NDIlib_metadata_frame_t* p_metadata) {
  if (!p_metadata) return;
  guardOn<SendInstance>(p_instance, [&](SendInstance& s) { s.addConnectionMetadata(*p_metadata); });
}

void NDIlib_send_clear_connection_metadata(NDIlib_send_instance_t p_instance) {
  guardOn<SendInstance>(p_instance, [](SendInstance& s) { s.clearConnectionMetadata(); });
}

const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance) {
  return guardOn<SendInstance>(p_instance, static_cast<const NDIlib_source_t*>(nullptr),
                               [](SendInstance& s) { return &s.source(); });
}

}  // extern "C"
