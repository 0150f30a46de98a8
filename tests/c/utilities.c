/*
 * The utility operations through the C declarations alone, no network:
 * interleaved audio to and from the planar record (scaling, reference level,
 * saturation, strides), V210 to and from P216 (a known block, partial blocks,
 * strides, refusals), and the library's version and processor check.
 * Exit status 0 when every check held.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "Checks.h"
#include "NDIlib.h"

enum { channels = 2, samples = 5, strideFloats = 8 };

/* Planar floats with padded channels: channel c, sample i at [c * 8 + i];
 * interleaved, sample i of channel c lands at [2 * i + c]. */
static const float planarIn[channels * strideFloats] = {0.0f, 0.5f,  -0.5f, 1.0f,  -1.0f,  9, 9, 9,
                                                        2.0f, -2.0f, 0.25f, 1e-6f, -1e-6f, 9, 9, 9};

static NDIlib_audio_frame_v2_t planarRecord(float* data, int strideBytes) {
  NDIlib_audio_frame_v2_t f;
  memset(&f, 0, sizeof f);
  f.sample_rate = 48000;
  f.no_channels = channels;
  f.no_samples = samples;
  f.timecode = 1234;
  f.p_data = data;
  f.channel_stride_in_bytes = strideBytes;
  return f;
}

static void interleavedAudio(void) {
  float in[channels * strideFloats];
  memcpy(in, planarIn, sizeof in);
  NDIlib_audio_frame_v2_t planar = planarRecord(in, strideFloats * (int)sizeof(float));

  /* name, reference level, the interleaved 16-bit samples expected */
  struct Case16 {
    const char* name;
    int referenceLevel;
    int16_t expected[channels * samples];
  } cases16[] = {
      {"full scale is 1.0", 0, {0, 32767, 16384, -32768, -16384, 8192, 32767, 0, -32767, 0}},
      {"20 dB of headroom", 20, {0, 6553, 1638, -6553, -1638, 819, 3277, 0, -3277, 0}},
  };
  for (size_t c = 0; c < sizeof cases16 / sizeof cases16[0]; ++c) {
    int16_t out[channels * samples];
    memset(out, 0x55, sizeof out);
    NDIlib_audio_frame_interleaved_16s_t dst;
    memset(&dst, 0, sizeof dst);
    dst.reference_level = cases16[c].referenceLevel;
    dst.p_data = out;
    NDIlib_util_audio_to_interleaved_16s_v2(&planar, &dst);
    CHECK(dst.sample_rate == 48000 && dst.no_channels == channels && dst.no_samples == samples);
    CHECK(dst.timecode == 1234);
    for (int i = 0; i < channels * samples; ++i)
      if (out[i] != cases16[c].expected[i]) {
        fprintf(stderr, "utilities: %s: sample %d is %d, not %d\n", cases16[c].name, i, out[i],
                cases16[c].expected[i]);
        ++checkFailures;
      }
  }

  /* 16-bit to planar and back: every value exact, the whole range included. */
  int16_t every[channels * samples] = {-32768, 32767, -1, 1, 0, 12345, -12345, 2, -2, 100};
  NDIlib_audio_frame_interleaved_16s_t src16;
  memset(&src16, 0, sizeof src16);
  src16.sample_rate = 44100;
  src16.no_channels = channels;
  src16.no_samples = samples;
  src16.timecode = 99;
  src16.p_data = every;
  float back[channels * strideFloats];
  memset(back, 0, sizeof back);
  NDIlib_audio_frame_v2_t planarOut = planarRecord(back, 0);
  NDIlib_util_audio_from_interleaved_16s_v2(&src16, &planarOut);
  CHECK(planarOut.sample_rate == 44100 && planarOut.timecode == 99);
  CHECK(planarOut.channel_stride_in_bytes == samples * (int)sizeof(float));
  CHECK(back[0] == -32768.0f / 32767.0f && back[samples] == 32767.0f / 32767.0f); /* channel 1 packed */
  int16_t again[channels * samples];
  NDIlib_audio_frame_interleaved_16s_t dst16 = src16;
  dst16.p_data = again;
  NDIlib_util_audio_to_interleaved_16s_v2(&planarOut, &dst16);
  CHECK(memcmp(again, every, sizeof every) == 0);

  /* 32-bit: full scale and saturation. */
  int32_t out32[channels * samples];
  NDIlib_audio_frame_interleaved_32s_t dst32;
  memset(&dst32, 0, sizeof dst32);
  dst32.p_data = out32;
  NDIlib_util_audio_to_interleaved_32s_v2(&planar, &dst32);
  CHECK(out32[0] == 0 && out32[1] == INT32_MAX && out32[3] == INT32_MIN);
  CHECK(out32[6] == INT32_MAX && out32[8] == -INT32_MAX && out32[2] == 1073741824);

  /* 32-bit to planar: full scale is 1.0, within a float's precision. */
  int32_t wide[channels * samples] = {INT32_MAX, -INT32_MAX, 1 << 30, -(1 << 30), 0, 1, 2, 3, 4, 5};
  NDIlib_audio_frame_interleaved_32s_t src32 = dst32;
  src32.no_channels = channels;
  src32.no_samples = samples;
  src32.p_data = wide;
  float fromWide[channels * samples];
  NDIlib_audio_frame_v2_t wideOut = planarRecord(fromWide, 0);
  NDIlib_util_audio_from_interleaved_32s_v2(&src32, &wideOut);
  CHECK(fromWide[0] == 1.0f && fromWide[samples] == -1.0f && fromWide[1] == 0.5f &&
        fromWide[samples + 1] == -0.5f);

  /* Floats interleave as they are, padding of the source skipped. */
  float out32f[channels * samples];
  NDIlib_audio_frame_interleaved_32f_t dstf;
  memset(&dstf, 0, sizeof dstf);
  dstf.p_data = out32f;
  NDIlib_util_audio_to_interleaved_32f_v2(&planar, &dstf);
  for (int i = 0; i < samples; ++i)
    CHECK(out32f[2 * i] == planarIn[i] && out32f[2 * i + 1] == planarIn[strideFloats + i]);
  float planarBack[channels * strideFloats];
  memset(planarBack, 0, sizeof planarBack);
  NDIlib_audio_frame_v2_t paddedOut = planarRecord(planarBack, strideFloats * (int)sizeof(float));
  NDIlib_util_audio_from_interleaved_32f_v2(&dstf, &paddedOut);
  CHECK(paddedOut.channel_stride_in_bytes == strideFloats * (int)sizeof(float));
  for (int i = 0; i < samples; ++i)
    CHECK(planarBack[i] == planarIn[i] && planarBack[strideFloats + i] == planarIn[strideFloats + i]);

  /* Refusals leave the destination as it was: a stride shorter than a channel, null data. */
  int16_t untouched[channels * samples];
  memset(untouched, 0x55, sizeof untouched);
  NDIlib_audio_frame_interleaved_16s_t refused;
  memset(&refused, 0, sizeof refused);
  refused.p_data = untouched;
  NDIlib_audio_frame_v2_t shortStride = planarRecord(in, 2 * (int)sizeof(float));
  NDIlib_util_audio_to_interleaved_16s_v2(&shortStride, &refused);
  CHECK(refused.no_samples == 0 && untouched[1] == 0x5555);
  NDIlib_audio_frame_v2_t noData = planarRecord(NULL, 0);
  NDIlib_util_audio_to_interleaved_16s_v2(&noData, &refused);
  NDIlib_util_audio_to_interleaved_16s_v2(NULL, &refused);
  NDIlib_util_audio_from_interleaved_16s_v2(&refused, NULL);
  CHECK(refused.no_samples == 0 && untouched[1] == 0x5555);
}

/* One V210 word of three 10-bit samples. */
static void putWord(uint8_t* at, unsigned a, unsigned b, unsigned c) {
  uint32_t w = (uint32_t)a | (uint32_t)b << 10 | (uint32_t)c << 20;
  for (int i = 0; i < 4; ++i) at[i] = (uint8_t)(w >> (8 * i));
}

static void v210(void) {
  /* Six pixels: Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5, then two
   * more in a second block; row 1 the same plus 1. */
  enum { w = 8, h = 2, v210Stride = 128, p216Stride = 2 * w + 4 };
  uint8_t src[v210Stride * h];
  memset(src, 0, sizeof src);
  for (unsigned r = 0; r < h; ++r) {
    uint8_t* row = src + r * v210Stride;
    putWord(row + 0, 100 + r, 64 + r, 200 + r);
    putWord(row + 4, 940 + r, 300 + r, 500 + r);
    putWord(row + 8, 400 + r, 1023 - r, 512 + r);
    putWord(row + 12, 1 + r, 600 + r, 2 + r);
    putWord(row + 16, 700 + r, 3 + r, 800 + r);
    putWord(row + 20, 4 + r, 0, 0);
  }
  NDIlib_video_frame_v2_t v;
  memset(&v, 0, sizeof v);
  v.xres = w;
  v.yres = h;
  v.FourCC = NDIlib_FourCC_video_type_V210;
  v.frame_rate_N = 50;
  v.frame_rate_D = 1;
  v.timecode = 77;
  v.p_data = src;
  v.line_stride_in_bytes = 0; /* whole 48-pixel blocks: 128 bytes */

  uint16_t planes[p216Stride / 2 * h * 2];
  memset(planes, 0xee, sizeof planes);
  NDIlib_video_frame_v2_t p;
  memset(&p, 0, sizeof p);
  p.p_data = (uint8_t*)planes;
  p.line_stride_in_bytes = p216Stride;
  NDIlib_util_V210_to_P216(&v, &p);
  CHECK(p.FourCC == NDIlib_FourCC_video_type_P216 && p.xres == w && p.yres == h);
  CHECK(p.frame_rate_N == 50 && p.timecode == 77 && p.line_stride_in_bytes == p216Stride);
  CHECK(p.p_data == (uint8_t*)planes);
  const unsigned ys[w] = {64, 940, 500, 1023, 1, 2, 3, 4};
  const unsigned cbcr[w] = {100, 200, 300, 400, 512, 600, 700, 800};
  for (unsigned r = 0; r < h; ++r) {
    const uint16_t* y = planes + r * p216Stride / 2;
    const uint16_t* c = planes + (h + r) * p216Stride / 2;
    for (unsigned x = 0; x < w; ++x) {
      const unsigned wantY = (x == 3 ? ys[x] - r : ys[x] + r) << 6;
      if (y[x] != wantY || c[x] != (cbcr[x] + r) << 6) {
        fprintf(stderr, "utilities: V210 row %u pixel %u: Y %u CbCr %u\n", r, x, y[x], c[x]);
        ++checkFailures;
      }
    }
    CHECK(y[w] == 0xeeee); /* the stride's padding is not written */
  }

  /* Back: every byte the pixels use as it was, the rest of the group zero. */
  uint8_t again[v210Stride * h];
  memset(again, 0xcc, sizeof again);
  NDIlib_video_frame_v2_t v2;
  memset(&v2, 0, sizeof v2);
  v2.p_data = again;
  NDIlib_util_P216_to_V210(&p, &v2);
  CHECK(v2.FourCC == NDIlib_FourCC_video_type_V210 && v2.line_stride_in_bytes == v210Stride);
  CHECK(memcmp(again, src, 32) == 0 && memcmp(again + v210Stride, src + v210Stride, 32) == 0);
  CHECK(again[32] == 0xcc); /* beyond the last group: the caller's */

  /* 16-bit samples round to the nearest 10-bit one, and saturate. */
  uint16_t fine[2 * 2] = {(100 << 6) + 31, (100 << 6) + 32, 0xffff, 0};
  NDIlib_video_frame_v2_t pf = p;
  pf.xres = 2;
  pf.yres = 1;
  pf.p_data = (uint8_t*)fine;
  pf.line_stride_in_bytes = 4;
  uint8_t packed[16];
  NDIlib_video_frame_v2_t vf;
  memset(&vf, 0, sizeof vf);
  vf.p_data = packed;
  vf.line_stride_in_bytes = 16;
  NDIlib_util_P216_to_V210(&pf, &vf);
  uint8_t want[16] = {0};
  putWord(want, 1023, 100, 0); /* Cb Y Cr */
  putWord(want + 4, 101, 0, 0);
  CHECK(memcmp(packed, want, 16) == 0);

  /* Refused: odd width, a stride shorter than its row, no buffer. */
  NDIlib_video_frame_v2_t odd = v;
  odd.xres = 7;
  NDIlib_video_frame_v2_t untouched;
  memset(&untouched, 0, sizeof untouched);
  untouched.p_data = (uint8_t*)planes;
  NDIlib_util_V210_to_P216(&odd, &untouched);
  CHECK(untouched.FourCC == 0 && untouched.xres == 0);
  NDIlib_video_frame_v2_t narrow = v;
  narrow.line_stride_in_bytes = 16;
  NDIlib_util_V210_to_P216(&narrow, &untouched);
  CHECK(untouched.xres == 0);
  untouched.p_data = NULL;
  NDIlib_util_V210_to_P216(&v, &untouched);
  NDIlib_util_P216_to_V210(NULL, &untouched);
  CHECK(untouched.xres == 0);
}

int main(void) {
  checkProgram = "utilities";
  CHECK(NDIlib_is_supported_CPU());
  CHECK(NDIlib_version() != NULL && strstr(NDIlib_version(), "kestrelvid") != NULL);
  interleavedAudio();
  v210();
  return checksReport();
}
