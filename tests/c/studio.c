/*
 * The studio operations through the C declarations alone, in one process:
 * frame sync, queue depth, failover and routing, each record checked field
 * by field as the operation fills it. Exit status 0 when every check held.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Checks.h"
#include "NDIlib.h"
#include "ProgramHelpers.h"

enum { width = 64, height = 16, audioSamples = 800 };
static uint8_t pixels[width * height * 4];
static float samples[2 * audioSamples];

static void sendSome(NDIlib_send_instance_t sender, int frames) {
  NDIlib_video_frame_v2_t video;
  memset(&video, 0, sizeof video);
  video.xres = width;
  video.yres = height;
  video.FourCC = NDIlib_FourCC_video_type_BGRX;
  video.frame_rate_N = 60000;
  video.frame_rate_D = 1001;
  video.frame_format_type = NDIlib_frame_format_type_progressive;
  video.timecode = NDIlib_send_timecode_synthesize;
  video.p_data = pixels;
  video.line_stride_in_bytes = width * 4;
  NDIlib_audio_frame_v2_t audio;
  memset(&audio, 0, sizeof audio);
  audio.sample_rate = 48000;
  audio.no_channels = 2;
  audio.no_samples = audioSamples;
  audio.timecode = NDIlib_send_timecode_synthesize;
  audio.p_data = samples;
  audio.channel_stride_in_bytes = audioSamples * (int)sizeof(float);
  for (int i = 0; i < frames; ++i) {
    NDIlib_send_send_video_async_v2(sender, &video);
    NDIlib_send_send_audio_v2(sender, &audio);
    struct timespec pause = {0, 16000000};
    nanosleep(&pause, NULL);
  }
  NDIlib_send_send_video_async_v2(sender, NULL);
}

/* The listed name of the source published as `name`, into `out`; 0 if none within 10 s. */
static int listedName(const char* name, char* out, size_t size) {
  NDIlib_find_create_t settings = {true, NULL, NULL};
  NDIlib_find_instance_t finder = NDIlib_find_create_v2(&settings);
  char wanted[256];
  snprintf(wanted, sizeof wanted, "(%s)", name);
  int found = 0;
  for (double end = nowSeconds() + 10; !found && nowSeconds() < end;) {
    NDIlib_find_wait_for_sources(finder, 200);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t i = 0; i < count && !found; ++i) {
      const char* listed = sources[i].p_ndi_name;
      size_t n = strlen(listed), w = strlen(wanted);
      if (n >= w && strcmp(listed + n - w, wanted) == 0) {
        snprintf(out, size, "%s", listed);
        found = 1;
      }
    }
  }
  NDIlib_find_destroy(finder);
  return found;
}

int main(void) {
  checkProgram = "studio";
  if (!NDIlib_initialize()) return 1;
  for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) samples[i] = 0.25f;
  char name[64], routerName[64], listed[256], routerListed[256];
  snprintf(name, sizeof name, "c-studio-%d", (int)getpid());
  snprintf(routerName, sizeof routerName, "c-studio-router-%d", (int)getpid());
  NDIlib_send_create_t sendSettings = {name, NULL, false, false};
  NDIlib_send_instance_t sender = NDIlib_send_create(&sendSettings);
  CHECK(sender != NULL);
  CHECK(listedName(name, listed, sizeof listed));

  NDIlib_recv_create_v3_t recvSettings;
  memset(&recvSettings, 0, sizeof recvSettings);
  recvSettings.source_to_connect_to.p_ndi_name = listed;
  recvSettings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
  recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
  recvSettings.p_ndi_recv_name = "c studio";
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&recvSettings);
  NDIlib_recv_instance_t queued = NDIlib_recv_create_v3(&recvSettings);
  NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);
  CHECK(sync != NULL);
  CHECK(NDIlib_framesync_create(NULL) == NULL);

  NDIlib_video_frame_v2_t video;
  NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
  CHECK(video.xres == 0 && video.yres == 0 && video.p_data == NULL);
  NDIlib_framesync_free_video(sync, &video);

  sendSome(sender, 60);
  NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
  CHECK(video.xres == width && video.yres == height);
  CHECK(video.FourCC == NDIlib_FourCC_video_type_BGRX);
  CHECK(video.line_stride_in_bytes == width * 4);
  CHECK(video.frame_rate_N == 60000 && video.frame_rate_D == 1001);
  CHECK(video.p_data != NULL && video.timestamp != 0);
  NDIlib_framesync_free_video(sync, &video);

  NDIlib_audio_frame_v2_t audio;
  NDIlib_framesync_capture_audio(sync, &audio, 44100, 1, 441);
  CHECK(audio.sample_rate == 44100 && audio.no_channels == 1 && audio.no_samples == 441);
  CHECK(audio.channel_stride_in_bytes == 441 * (int)sizeof(float) && audio.p_data != NULL);
  NDIlib_framesync_free_audio(sync, &audio);
  NDIlib_framesync_capture_audio(sync, &audio, 0, 0, 100); /* the source's rate and channels */
  CHECK(audio.sample_rate == 48000 && audio.no_channels == 2 && audio.no_samples == 100);
  NDIlib_framesync_free_audio(sync, &audio);
  CHECK(NDIlib_framesync_audio_queue_depth(sync) > 0);
  CHECK(NDIlib_framesync_audio_queue_depth(NULL) == 0);

  NDIlib_recv_queue_t waiting;
  NDIlib_recv_get_queue(queued, &waiting);
  CHECK(waiting.video_frames >= 1 && waiting.video_frames <= 4);
  /* Of metadata only the sender's tally and format notes. */
  CHECK(waiting.audio_frames >= 1 && waiting.metadata_frames <= 2);
  NDIlib_recv_get_queue(NULL, &waiting);
  CHECK(waiting.video_frames == 0 && waiting.audio_frames == 0);

  NDIlib_source_t failover = {"HOST (elsewhere)", {NULL}};
  NDIlib_send_set_failover(sender, &failover);
  NDIlib_send_set_failover(sender, NULL);
  NDIlib_send_set_failover(NULL, &failover);

  NDIlib_routing_create_t routeSettings = {routerName, NULL};
  NDIlib_routing_instance_t router = NDIlib_routing_create(&routeSettings);
  CHECK(router != NULL);
  CHECK(NDIlib_routing_create(NULL) == NULL);
  NDIlib_source_t to = {listed, {NULL}};
  CHECK(NDIlib_routing_change(router, &to));
  CHECK(listedName(routerName, routerListed, sizeof routerListed));
  recvSettings.source_to_connect_to.p_ndi_name = routerListed;
  NDIlib_recv_instance_t routed = NDIlib_recv_create_v3(&recvSettings);
  CHECK(NDIlib_routing_get_no_connections(router, 5000) >= 1);
  sendSome(sender, 30);
  NDIlib_video_frame_v2_t through;
  CHECK(NDIlib_recv_capture_v2(routed, &through, NULL, NULL, 5000) == NDIlib_frame_type_video);
  CHECK(through.xres == width);
  NDIlib_recv_free_video_v2(routed, &through);
  CHECK(NDIlib_routing_clear(router));
  CHECK(!NDIlib_routing_change(NULL, &to) && !NDIlib_routing_clear(NULL));
  CHECK(NDIlib_routing_get_no_connections(NULL, 0) == 0);

  NDIlib_recv_destroy(routed);
  NDIlib_routing_destroy(router);
  NDIlib_framesync_destroy(sync);
  NDIlib_recv_destroy(queued);
  NDIlib_recv_destroy(receiver);
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return checksReport();
}
