// The frame sync C operations, each through the one guard (CBoundary.h).
#include "AudioRecords.h"
#include "CBoundary.h"
#include "FrameSync.h"
#include "NDIlib.h"
#include "RecvInstance.h"

using kestrel::ndi::AudioRecords;
using kestrel::ndi::FrameSync;
using kestrel::ndi::guard;
using kestrel::ndi::guardOn;
using kestrel::ndi::RecvInstance;

extern "C" {

NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver) {
  return guardOn<RecvInstance>(p_receiver, NDIlib_framesync_instance_t{nullptr}, [](RecvInstance& r) {
    return reinterpret_cast<NDIlib_framesync_instance_t>(new FrameSync(r));
  });
}

void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance) {
  guard([&] { delete reinterpret_cast<FrameSync*>(p_instance); });
}

// Progressive frames only: the field asked for is the whole frame.
void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_video_frame_v2_t* p_video_data, NDIlib_frame_format_type_e) {
  if (!p_video_data) return;
  *p_video_data = NDIlib_video_frame_v2_t{};
  p_video_data->xres = p_video_data->yres = 0;
  guardOn<FrameSync>(p_instance, [&](FrameSync& f) { f.captureVideo(*p_video_data); });
}

void NDIlib_framesync_free_video(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_video_frame_v2_t* p_video_data) {
  if (!p_video_data) return;
  guardOn<FrameSync>(p_instance, [&](FrameSync& f) { f.freeVideo(*p_video_data); });
}

void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate, int no_channels,
                                    int no_samples) {
  if (!p_audio_data) return;
  *p_audio_data = NDIlib_audio_frame_v2_t{};
  p_audio_data->no_samples = 0;
  p_audio_data->p_data = nullptr;
  guardOn<FrameSync>(
      p_instance, [&](FrameSync& f) { f.captureAudio(*p_audio_data, sample_rate, no_channels, no_samples); });
}

void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t p_instance,
                                 NDIlib_audio_frame_v2_t* p_audio_data) {
  if (!p_audio_data) return;
  guardOn<FrameSync>(p_instance, [&](FrameSync& f) { f.freeAudio(*p_audio_data); });
}

void NDIlib_framesync_capture_audio_v2(NDIlib_framesync_instance_t p_instance,
                                       NDIlib_audio_frame_v3_t* p_audio_data, int sample_rate,
                                       int no_channels, int no_samples) {
  if (!p_audio_data) return;
  NDIlib_audio_frame_v2_t planar;
  NDIlib_framesync_capture_audio(p_instance, &planar, sample_rate, no_channels, no_samples);
  AudioRecords::toV3(planar, *p_audio_data);
}

void NDIlib_framesync_free_audio_v2(NDIlib_framesync_instance_t p_instance,
                                    NDIlib_audio_frame_v3_t* p_audio_data) {
  NDIlib_audio_frame_v2_t planar;
  if (p_audio_data && AudioRecords::toV2(*p_audio_data, planar))
    NDIlib_framesync_free_audio(p_instance, &planar);
}

int NDIlib_framesync_audio_queue_depth(NDIlib_framesync_instance_t p_instance) {
  return guardOn<FrameSync>(p_instance, 0, [](FrameSync& f) { return f.audioQueueDepth(); });
}

}  // extern "C"
