/*
 * Checks the receiver's reference against hand-worked conversions, so that a
 * passing publish/receive pair means the library is right and not merely that
 * both sides share one mistake.
 */
#include <stdio.h>
#include <string.h>

#include "TestPattern.h"

typedef struct YuvCase {
  const char* name;
  uint8_t u, y0, v, y1;
  uint8_t rgb[6];
} YuvCase;

static const YuvCase yuvCases[] = {
    {"white", 128, 235, 128, 235, {255, 255, 255, 255, 255, 255}},
    {"black", 128, 16, 128, 16, {0, 0, 0, 0, 0, 0}},
    {"black and white in one group", 128, 16, 128, 235, {0, 0, 0, 255, 255, 255}},
    {"red", 90, 81, 240, 81, {255, 0, 0, 255, 0, 0}},
    {"clipping", 128, 235, 255, 235, {255, 152, 255, 255, 152, 255}},
    {"mid grey", 128, 126, 128, 126, {128, 128, 128, 128, 128, 128}},
    {"luma below 16 and above 235", 128, 0, 128, 255, {0, 0, 0, 255, 255, 255}},
};

static int failures = 0;

static void fail(const char* name, const char* what) {
  fprintf(stderr, "pattern_check: %s: %s\n", name, what);
  ++failures;
}

int main(void) {
  for (size_t n = 0; n < sizeof yuvCases / sizeof yuvCases[0]; ++n) {
    const YuvCase* c = &yuvCases[n];
    uint8_t got[6];
    kestrelPatternYuvToRgb(c->y0, c->u, c->v, got);
    kestrelPatternYuvToRgb(c->y1, c->u, c->v, got + 3);
    if (memcmp(got, c->rgb, 6) != 0) fail(c->name, "wrong RGB");
  }

  /* A UYVY row delivered as BGRX and as RGBX: the same pixels, B and R in
   * their places, X 255; a BGRA row delivered as RGBA keeps its alpha. */
  enum { width = 300 };
  uint8_t sentRow[2 * width], bgrx[4 * width], rgbx[4 * width], bgra[4 * width], rgba[4 * width];
  const uint32_t row = 261, frame = 7;
  kestrelPatternFillRow(sentRow, KESTREL_FOURCC_UYVY, width, row, frame);
  if (!kestrelPatternExpectedRow(bgrx, KESTREL_FOURCC_UYVY, KESTREL_FOURCC_BGRX, width, row, frame) ||
      !kestrelPatternExpectedRow(rgbx, KESTREL_FOURCC_UYVY, KESTREL_FOURCC_RGBX, width, row, frame)) {
    fail("UYVY to BGRX and RGBX", "refused");
  } else {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* group = sentRow + 4 * (x / 2);
      uint8_t rgb[3];
      kestrelPatternYuvToRgb(group[x % 2 ? 3 : 1], group[0], group[2], rgb);
      const uint8_t wantBgrx[4] = {rgb[2], rgb[1], rgb[0], 255}, wantRgbx[4] = {rgb[0], rgb[1], rgb[2], 255};
      if (memcmp(bgrx + 4 * x, wantBgrx, 4) != 0 || memcmp(rgbx + 4 * x, wantRgbx, 4) != 0) {
        fail("UYVY to BGRX and RGBX", "pixel differs from its group's conversion");
        break;
      }
    }
  }
  kestrelPatternExpectedRow(bgra, KESTREL_FOURCC_BGRA, KESTREL_FOURCC_BGRA, width, row, frame);
  kestrelPatternExpectedRow(rgba, KESTREL_FOURCC_BGRA, KESTREL_FOURCC_RGBA, width, row, frame);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* b = bgra + 4 * x;
    const uint8_t* r = rgba + 4 * x;
    if (r[0] != b[2] || r[1] != b[1] || r[2] != b[0] || r[3] != b[3]) {
      fail("BGRA to RGBA", "channels not swapped or alpha lost");
      break;
    }
  }
  if (kestrelPatternExpectedRow(bgra, KESTREL_FOURCC_BGRA, KESTREL_FOURCC_UYVY, width, row, frame))
    fail("BGRA to UYVY", "accepted a conversion nobody makes");

  /* Rows and columns 256 apart must differ, or a misplaced row would pass. */
  if (kestrelPatternByte(frame, 10, 20) == kestrelPatternByte(frame, 10 + 256, 20) ||
      kestrelPatternByte(frame, 10, 20) == kestrelPatternByte(frame, 10, 20 + 256))
    fail("pattern", "repeats every 256 rows or bytes");
  if (kestrelPatternByte(frame, 0, 0) != frame) fail("pattern", "byte 0 is not the frame index");

  if (failures == 0) printf("pattern_check: ok\n");
  return failures == 0 ? 0 : 1;
}
