/*
 * Publishes one source through the NDI C operations alone and sends the test
 * pattern (tests/support/TestPattern.h) in one FourCC. Waits for a receiver, then
 * sends until the frame count or the time limit is reached, or until every
 * receiver has gone again. Exit status 0 when at least one frame reached a
 * connected receiver.
 */
#define _POSIX_C_SOURCE 200809L

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "NDIlib.h"
#include "ProgramHelpers.h"
#include "TestPattern.h"

static const char usage[] =
    "usage: publish --name NAME [--fourcc UYVY|BGRX|BGRA|RGBX|RGBA] [--width W] [--height H]\n"
    "               [--stride-pad BYTES] [--frames N] [--rate N/D] [--unclocked]\n"
    "               [--wait-connection SECONDS] [--seconds SECONDS]\n";

/* N/D, each a strict integer in [1, 1000000]. */
static int parseRate(const char* text, long* rateN, long* rateD) {
  char numerator[16];
  const char* slash = strchr(text, '/');
  if (!slash || (size_t)(slash - text) >= sizeof numerator) return 0;
  memcpy(numerator, text, (size_t)(slash - text));
  numerator[slash - text] = '\0';
  return parseInt(numerator, 1, 1000000, rateN) && parseInt(slash + 1, 1, 1000000, rateD);
}

int main(int argc, char** argv) {
  const char* name = NULL;
  uint32_t fourCC = KESTREL_FOURCC_BGRA;
  long width = 64, height = 48, stridePad = 0, frames = 600, waitSeconds = 10, seconds = 20;
  long rateN = 60, rateD = 1;
  int clocked = 1;

  enum {
    optName = 256,
    optFourCC,
    optWidth,
    optHeight,
    optStridePad,
    optFrames,
    optRate,
    optUnclocked,
    optWaitConnection,
    optSeconds,
    optHelp
  };
  static const struct option longOptions[] = {
      {"name", required_argument, NULL, optName},
      {"fourcc", required_argument, NULL, optFourCC},
      {"width", required_argument, NULL, optWidth},
      {"height", required_argument, NULL, optHeight},
      {"stride-pad", required_argument, NULL, optStridePad},
      {"frames", required_argument, NULL, optFrames},
      {"rate", required_argument, NULL, optRate},
      {"unclocked", no_argument, NULL, optUnclocked},
      {"wait-connection", required_argument, NULL, optWaitConnection},
      {"seconds", required_argument, NULL, optSeconds},
      {"help", no_argument, NULL, optHelp},
      {NULL, 0, NULL, 0},
  };
  int option, optionIndex = 0;
  while ((option = getopt_long(argc, argv, "", longOptions, &optionIndex)) != -1) {
    int ok = 1;
    switch (option) {
      case optName:
        name = optarg;
        break;
      case optFourCC:
        fourCC = kestrelPatternFourCCFromName(optarg);
        ok = fourCC != 0;
        break;
      case optWidth:
        ok = parseInt(optarg, 1, 16384, &width);
        break;
      case optHeight:
        ok = parseInt(optarg, 1, 16384, &height);
        break;
      case optStridePad:
        ok = parseInt(optarg, 0, 4096, &stridePad);
        break;
      case optFrames:
        ok = parseInt(optarg, 1, 1000000, &frames);
        break;
      case optWaitConnection:
        ok = parseInt(optarg, 0, 3600, &waitSeconds);
        break;
      case optSeconds:
        ok = parseInt(optarg, 1, 3600, &seconds);
        break;
      case optRate:
        ok = parseRate(optarg, &rateN, &rateD);
        break;
      case optUnclocked:
        clocked = 0;
        break;
      case optHelp:
        fputs(usage, stdout);
        return 0;
      default: /* getopt_long has named the option and what was wrong with it */
        fputs(usage, stderr);
        return 2;
    }
    if (!ok) {
      fprintf(stderr, "publish: bad --%s %s\n%s", longOptions[optionIndex].name, optarg, usage);
      return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "publish: unexpected argument %s\n%s", argv[optind], usage);
    return 2;
  }
  if (!name) {
    fprintf(stderr, "publish: --name is required\n%s", usage);
    return 2;
  }
  if (fourCC == KESTREL_FOURCC_UYVY && width % 2 != 0) {
    fprintf(stderr, "publish: UYVY needs an even width\n");
    return 2;
  }

  size_t rowBytes = kestrelPatternRowBytes(fourCC, (uint32_t)width);
  size_t strideBytes = rowBytes + (size_t)stridePad;
  /* Two buffers in turn: the library may read the one last sent until the
   * next send, so the next picture goes into the other. */
  uint8_t* buffers[2] = {malloc(strideBytes * (size_t)height), malloc(strideBytes * (size_t)height)};
  if (!buffers[0] || !buffers[1]) {
    fprintf(stderr, "publish: cannot allocate %zu bytes\n", strideBytes * (size_t)height);
    return 1;
  }

  if (!NDIlib_initialize()) {
    fprintf(stderr, "publish: NDIlib_initialize failed\n");
    return 1;
  }
  NDIlib_send_create_t sendSettings;
  memset(&sendSettings, 0, sizeof sendSettings);
  sendSettings.p_ndi_name = name;
  sendSettings.p_groups = NULL;
  sendSettings.clock_video = clocked != 0;
  sendSettings.clock_audio = false;
  NDIlib_send_instance_t sender = NDIlib_send_create(&sendSettings);
  if (!sender) {
    fprintf(stderr, "publish: NDIlib_send_create failed for \"%s\"\n", name);
    NDIlib_destroy();
    return 1;
  }

  int status = 0;
  long sent = 0;
  double deadline = nowSeconds() + (double)waitSeconds;
  int connections = 0;
  while ((connections = NDIlib_send_get_no_connections(sender, 200)) < 1 && nowSeconds() < deadline) {
  }
  if (connections < 1) {
    fprintf(stderr, "publish: no receiver connected within %ld s\n", waitSeconds);
    status = 1;
  } else {
    NDIlib_video_frame_v2_t frame;
    memset(&frame, 0, sizeof frame);
    frame.xres = (int)width;
    frame.yres = (int)height;
    frame.FourCC = (NDIlib_FourCC_video_type_e)fourCC;
    frame.frame_rate_N = (int)rateN;
    frame.frame_rate_D = (int)rateD;
    frame.picture_aspect_ratio = (float)width / (float)height;
    frame.frame_format_type = NDIlib_frame_format_type_progressive;
    frame.timecode = NDIlib_send_timecode_synthesize;
    frame.line_stride_in_bytes = (int)strideBytes;
    frame.p_metadata = NULL;
    frame.timestamp = 0;

    double stopAt = nowSeconds() + (double)seconds;
    while (sent < frames && nowSeconds() < stopAt) {
      uint8_t* buffer = buffers[sent % 2];
      kestrelPatternFill(buffer, fourCC, (uint32_t)width, (uint32_t)height, strideBytes, (uint32_t)sent);
      frame.p_data = buffer;
      NDIlib_send_send_video_async_v2(sender, &frame);
      ++sent;
      /* the receiver leaves once it has what it wanted */
      if (NDIlib_send_get_no_connections(sender, 0) < 1) break;
    }
    NDIlib_send_send_video_async_v2(sender, NULL);
  }

  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  free(buffers[0]);
  free(buffers[1]);
  printf("publish: sent %ld frames\n", sent);
  return status;
}
