/*
 * Finds a source by name through the NDI C operations alone, receives a number
 * of video frames and checks each of them byte for byte against the test
 * pattern (tests/support/TestPattern.h), converted as the colour format asked for
 * implies. Prints one summary line; exit status 0 only when every frame
 * matched and the count was reached before the deadline.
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
    "usage: receive --name NAME --fourcc SENT [--frames N] [--color-format K] [--width W]\n"
    "               [--height H] [--timeout SECONDS] [--expect-audio] [--expect-metadata]\n"
    "NAME is the listed name \"HOST (NAME)\" or the part in parentheses; SENT is the FourCC\n"
    "the sender sends (UYVY, BGRX, BGRA, RGBX, RGBA); K is the colour format asked for (0).\n"
    "--expect-audio and --expect-metadata fail the run unless such frames arrive, all well formed.\n";

enum { reportedMismatches = 3 };

static uint32_t msUntil(double deadline) {
  double left = deadline - nowSeconds();
  if (left <= 0) return 0;
  return left > 0.5 ? 500u : (uint32_t)(left * 1000.0) + 1u;
}

static const char* fourCCName(uint32_t fourCC, char out[5]) {
  for (int n = 0; n < 4; ++n) {
    char c = (char)((fourCC >> (8 * n)) & 0xff);
    out[n] = c >= 32 && c < 127 ? c : '?';
  }
  out[4] = '\0';
  return out;
}

/* "HOST (NAME)" matches NAME as well as the whole text. */
static int nameMatches(const char* listed, const char* wanted) {
  if (strcmp(listed, wanted) == 0) return 1;
  size_t listedLength = strlen(listed), wantedLength = strlen(wanted);
  if (listedLength < wantedLength + 3) return 0;
  const char* tail = listed + listedLength - wantedLength - 2;
  return tail[0] == '(' && tail[-1] == ' ' && strncmp(tail + 1, wanted, wantedLength) == 0 &&
         tail[wantedLength + 1] == ')';
}

/* The FourCC that colour format 0 must deliver for a sent FourCC. */
static uint32_t expectedForFormat0(uint32_t sentFourCC) {
  if (sentFourCC == KESTREL_FOURCC_BGRA || sentFourCC == KESTREL_FOURCC_RGBA) return KESTREL_FOURCC_BGRA;
  return KESTREL_FOURCC_BGRX;
}

typedef struct Check {
  uint32_t sentFourCC;
  long width, height; /* 0: any */
  uint8_t* expectedRow;
  size_t expectedCapacity;
  long mismatchesShown;
} Check;

static int reportMismatch(Check* check, long frameNumber, const char* what) {
  if (check->mismatchesShown++ < reportedMismatches)
    fprintf(stderr, "receive: frame %ld: %s\n", frameNumber, what);
  return 0;
}

static int rowsMatch(Check* check, const NDIlib_video_frame_v2_t* frame, uint32_t frameIndex,
                     size_t rowBytes) {
  for (int y = 0; y < frame->yres; ++y) {
    kestrelPatternExpectedRow(check->expectedRow, check->sentFourCC, (uint32_t)frame->FourCC,
                              (uint32_t)frame->xres, (uint32_t)y, frameIndex);
    if (memcmp(check->expectedRow, frame->p_data + (size_t)y * (size_t)frame->line_stride_in_bytes,
               rowBytes) != 0)
      return 0;
  }
  return 1;
}

/* Finds which frame index (mod 256) the picture shows, and checks every byte
 * of it. Row 0 picks the candidates, since a conversion may clip two indices
 * to the same bytes; the first candidate whose every row matches wins. */
static int checkFrame(Check* check, long frameNumber, const NDIlib_video_frame_v2_t* frame, int colorFormat,
                      uint32_t* frameIndex) {
  char got[5], want[5];
  char what[256];
  uint32_t recvFourCC = (uint32_t)frame->FourCC;
  if (colorFormat == NDIlib_recv_color_format_BGRX_BGRA &&
      recvFourCC != expectedForFormat0(check->sentFourCC)) {
    snprintf(what, sizeof what, "arrived as %s, expected %s", fourCCName(recvFourCC, got),
             fourCCName(expectedForFormat0(check->sentFourCC), want));
    return reportMismatch(check, frameNumber, what);
  }
  if ((check->width && frame->xres != check->width) || (check->height && frame->yres != check->height) ||
      frame->xres <= 0 || frame->yres <= 0) {
    snprintf(what, sizeof what, "size %dx%d, expected %ldx%ld", frame->xres, frame->yres, check->width,
             check->height);
    return reportMismatch(check, frameNumber, what);
  }
  size_t rowBytes = kestrelPatternRowBytes(recvFourCC, (uint32_t)frame->xres);
  if (rowBytes == 0 || !frame->p_data || frame->line_stride_in_bytes < 0 ||
      (size_t)frame->line_stride_in_bytes < rowBytes) {
    snprintf(what, sizeof what, "%s with stride %d, data %s", fourCCName(recvFourCC, got),
             frame->line_stride_in_bytes, frame->p_data ? "set" : "null");
    return reportMismatch(check, frameNumber, what);
  }
  if (rowBytes > check->expectedCapacity) {
    free(check->expectedRow);
    check->expectedRow = malloc(rowBytes);
    check->expectedCapacity = check->expectedRow ? rowBytes : 0;
    if (!check->expectedRow) return reportMismatch(check, frameNumber, "out of memory");
  }
  for (uint32_t candidate = 0; candidate < 256; ++candidate) {
    if (!kestrelPatternExpectedRow(check->expectedRow, check->sentFourCC, recvFourCC, (uint32_t)frame->xres,
                                   0, candidate)) {
      snprintf(what, sizeof what, "no conversion from %s to %s", fourCCName(check->sentFourCC, want),
               fourCCName(recvFourCC, got));
      return reportMismatch(check, frameNumber, what);
    }
    if (memcmp(check->expectedRow, frame->p_data, rowBytes) == 0 &&
        rowsMatch(check, frame, candidate, rowBytes)) {
      *frameIndex = candidate;
      return 1;
    }
  }
  /* Describe the difference against the index whose row 0 comes nearest:
   * a conversion off by one rounding step shows as a small largest difference. */
  uint32_t nearest = 0;
  unsigned long nearestDistance = (unsigned long)-1;
  for (uint32_t candidate = 0; candidate < 256; ++candidate) {
    kestrelPatternExpectedRow(check->expectedRow, check->sentFourCC, recvFourCC, (uint32_t)frame->xres, 0,
                              candidate);
    unsigned long distance = 0;
    for (size_t i = 0; i < rowBytes; ++i)
      distance += (unsigned long)abs((int)frame->p_data[i] - (int)check->expectedRow[i]);
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = candidate;
    }
  }
  size_t differing = 0, total = rowBytes * (size_t)frame->yres;
  int largest = 0, firstRow = -1;
  size_t firstByte = 0;
  uint8_t firstGot = 0, firstWanted = 0;
  for (int y = 0; y < frame->yres; ++y) {
    const uint8_t* row = frame->p_data + (size_t)y * (size_t)frame->line_stride_in_bytes;
    kestrelPatternExpectedRow(check->expectedRow, check->sentFourCC, recvFourCC, (uint32_t)frame->xres,
                              (uint32_t)y, nearest);
    for (size_t i = 0; i < rowBytes; ++i) {
      int difference = abs((int)row[i] - (int)check->expectedRow[i]);
      if (difference == 0) continue;
      if (firstRow < 0) {
        firstRow = y;
        firstByte = i;
        firstGot = row[i];
        firstWanted = check->expectedRow[i];
      }
      ++differing;
      if (difference > largest) largest = difference;
    }
  }
  snprintf(
      what, sizeof what,
      "no frame index fits; nearest %u: %zu of %zu bytes differ, by at most %d; first at row %d byte %zu: "
      "%u, expected %u",
      nearest, differing, total, largest, firstRow, firstByte, firstGot, firstWanted);
  return reportMismatch(check, frameNumber, what);
}

/* Planar float samples within full scale, in a block the record describes. */
static int audioWellFormed(const NDIlib_audio_frame_v2_t* frame) {
  if (!frame->p_data || frame->sample_rate <= 0 || frame->no_channels < 1 || frame->no_channels > 64 ||
      frame->no_samples < 1 || frame->channel_stride_in_bytes < frame->no_samples * (int)sizeof(float))
    return 0;
  const size_t stride = (size_t)frame->channel_stride_in_bytes / sizeof(float);
  for (int channel = 0; channel < frame->no_channels; ++channel) {
    for (int sample = 0; sample < frame->no_samples; ++sample) {
      float value = frame->p_data[(size_t)channel * stride + (size_t)sample];
      if (!(value >= -1.0f && value <= 1.0f)) return 0;
    }
  }
  return 1;
}

/* XML text, NUL-terminated where its length says. */
static int metadataWellFormed(const NDIlib_metadata_frame_t* frame) {
  if (!frame->p_data || frame->p_data[0] != '<') return 0;
  return frame->length == 0 || (frame->length > 0 && strlen(frame->p_data) + 1 == (size_t)frame->length);
}

int main(int argc, char** argv) {
  const char* name = NULL;
  uint32_t sentFourCC = 0;
  long frames = 30, colorFormat = 0, width = 0, height = 0, timeoutSeconds = 15;
  int expectAudio = 0, expectMetadata = 0;

  enum {
    optName = 256,
    optFourCC,
    optFrames,
    optColorFormat,
    optWidth,
    optHeight,
    optTimeout,
    optExpectAudio,
    optExpectMetadata,
    optHelp
  };
  static const struct option longOptions[] = {
      {"name", required_argument, NULL, optName},
      {"fourcc", required_argument, NULL, optFourCC},
      {"frames", required_argument, NULL, optFrames},
      {"color-format", required_argument, NULL, optColorFormat},
      {"width", required_argument, NULL, optWidth},
      {"height", required_argument, NULL, optHeight},
      {"timeout", required_argument, NULL, optTimeout},
      {"expect-audio", no_argument, NULL, optExpectAudio},
      {"expect-metadata", no_argument, NULL, optExpectMetadata},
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
        sentFourCC = kestrelPatternFourCCFromName(optarg);
        ok = sentFourCC != 0;
        break;
      case optFrames:
        ok = parseInt(optarg, 1, 1000000, &frames);
        break;
      case optColorFormat:
        ok = parseInt(optarg, 0, 101, &colorFormat);
        break;
      case optWidth:
        ok = parseInt(optarg, 1, 16384, &width);
        break;
      case optHeight:
        ok = parseInt(optarg, 1, 16384, &height);
        break;
      case optTimeout:
        ok = parseInt(optarg, 1, 3600, &timeoutSeconds);
        break;
      case optExpectAudio:
        expectAudio = 1;
        break;
      case optExpectMetadata:
        expectMetadata = 1;
        break;
      case optHelp:
        fputs(usage, stdout);
        return 0;
      default: /* getopt_long has named the option and what was wrong with it */
        fputs(usage, stderr);
        return 2;
    }
    if (!ok) {
      fprintf(stderr, "receive: bad --%s %s\n%s", longOptions[optionIndex].name, optarg, usage);
      return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "receive: unexpected argument %s\n%s", argv[optind], usage);
    return 2;
  }
  if (!name || !sentFourCC) {
    fprintf(stderr, "receive: --name and --fourcc are required\n%s", usage);
    return 2;
  }

  double deadline = nowSeconds() + (double)timeoutSeconds;
  if (!NDIlib_initialize()) {
    fprintf(stderr, "receive: NDIlib_initialize failed\n");
    return 1;
  }
  NDIlib_find_create_t findSettings;
  memset(&findSettings, 0, sizeof findSettings);
  findSettings.show_local_sources = true;
  findSettings.p_groups = NULL;
  findSettings.p_extra_ips = NULL;
  NDIlib_find_instance_t finder = NDIlib_find_create_v2(&findSettings);
  if (!finder) {
    fprintf(stderr, "receive: NDIlib_find_create_v2 failed\n");
    NDIlib_destroy();
    return 1;
  }

  const NDIlib_source_t* source = NULL;
  while (!source && nowSeconds() < deadline) {
    NDIlib_find_wait_for_sources(finder, msUntil(deadline));
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (uint32_t n = 0; sources && n < count && !source; ++n) {
      if (sources[n].p_ndi_name && nameMatches(sources[n].p_ndi_name, name)) source = &sources[n];
    }
  }
  if (!source) {
    fprintf(stderr, "receive: no source named \"%s\" within %ld s\n", name, timeoutSeconds);
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
    return 1;
  }
  char sourceName[256];
  snprintf(sourceName, sizeof sourceName, "%s", source->p_ndi_name);

  NDIlib_recv_create_v3_t recvSettings;
  memset(&recvSettings, 0, sizeof recvSettings);
  recvSettings.source_to_connect_to = *source;
  recvSettings.color_format = (NDIlib_recv_color_format_e)colorFormat;
  recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
  recvSettings.allow_video_fields = false;
  recvSettings.p_ndi_recv_name = "kestrel C receive";
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&recvSettings);
  if (!receiver) {
    fprintf(stderr, "receive: NDIlib_recv_create_v3 failed for \"%s\"\n", sourceName);
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
    return 1;
  }

  Check check = {sentFourCC, width, height, NULL, 0, 0};
  long received = 0, matched = 0, skipped = 0, repeated = 0, audio = 0, metadata = 0;
  long badAudio = 0, badMetadata = 0;
  uint32_t lastIndex = 0;
  uint32_t arrivedFourCC = 0;
  int arrivedWidth = 0, arrivedHeight = 0;
  while (received < frames && nowSeconds() < deadline) {
    NDIlib_video_frame_v2_t video;
    NDIlib_audio_frame_v2_t audioFrame;
    NDIlib_metadata_frame_t metadataFrame;
    memset(&video, 0, sizeof video);
    memset(&audioFrame, 0, sizeof audioFrame);
    memset(&metadataFrame, 0, sizeof metadataFrame);
    switch (NDIlib_recv_capture_v2(receiver, &video, &audioFrame, &metadataFrame, msUntil(deadline))) {
      case NDIlib_frame_type_video: {
        uint32_t frameIndex = 0;
        arrivedFourCC = (uint32_t)video.FourCC;
        arrivedWidth = video.xres;
        arrivedHeight = video.yres;
        if (checkFrame(&check, received, &video, (int)colorFormat, &frameIndex)) {
          /* indices are known mod 256; a step of 0 is the same picture again */
          uint32_t step = (frameIndex - lastIndex) & 0xffu;
          if (matched > 0 && step == 0) ++repeated;
          if (matched > 0 && step > 1) skipped += step - 1;
          lastIndex = frameIndex;
          ++matched;
        }
        ++received;
        NDIlib_recv_free_video_v2(receiver, &video);
        break;
      }
      case NDIlib_frame_type_audio:
        ++audio;
        if (!audioWellFormed(&audioFrame)) ++badAudio;
        NDIlib_recv_free_audio_v2(receiver, &audioFrame);
        break;
      case NDIlib_frame_type_metadata:
        ++metadata;
        if (!metadataWellFormed(&metadataFrame)) ++badMetadata;
        NDIlib_recv_free_metadata(receiver, &metadataFrame);
        break;
      default:
        break;
    }
  }
  NDIlib_recv_destroy(receiver);
  NDIlib_find_destroy(finder);
  NDIlib_destroy();
  free(check.expectedRow);

  char sent[5], arrived[5];
  int ok = received == frames && matched == received && repeated == 0 && badAudio == 0 && badMetadata == 0 &&
           (!expectAudio || audio > 0) && (!expectMetadata || metadata > 0);
  if (badAudio || badMetadata)
    fprintf(stderr, "receive: %ld malformed audio and %ld malformed metadata frames\n", badAudio,
            badMetadata);
  printf(
      "receive: %s: %ld of %ld video frames, %ld matched, %ld repeated, %ld skipped, %ld audio, %ld "
      "metadata; "
      "%s sent, %s %dx%d arrived: %s\n",
      sourceName, received, frames, matched, repeated, skipped, audio, metadata, fourCCName(sentFourCC, sent),
      fourCCName(arrivedFourCC, arrived), arrivedWidth, arrivedHeight, ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
