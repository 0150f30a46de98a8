/*
 * The test picture that the test source, the C publisher and receiver and the
 * tests agree on, so that a receiver can check every byte it gets. Plain C
 * (C11 and C++17), header only, no allocation, no state.
 *
 * Byte i of row y of frame f, counted in the sender's packed layout (2 bytes a
 * pixel for "UYVY", 4 for the others):
 *
 *     (f + i + 3*y + 29*(i >> 8) + 53*(y >> 8)) mod 256
 *
 * except that the fourth byte of each pixel of "BGRX" and "RGBX" is 255. The
 * picture moves by one step a frame; the 256-byte and 256-row terms make rows
 * and columns that are 256 apart differ, so a misplaced row shows. Byte 0 of
 * row 0 is f mod 256.
 *
 * A receiver that asked for another colour format gets the picture converted:
 * "UYVY" to 8-bit RGB by the BT.601 studio-range formula below (X or alpha
 * 255), and red-first and blue-first orders swapped into each other.
 */
#ifndef KESTREL_TESTS_SUPPORT_TESTPATTERN_H
#define KESTREL_TESTS_SUPPORT_TESTPATTERN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define KESTREL_FOURCC_UYVY 0x59565955u
#define KESTREL_FOURCC_BGRA 0x41524742u
#define KESTREL_FOURCC_BGRX 0x58524742u
#define KESTREL_FOURCC_RGBA 0x41424752u
#define KESTREL_FOURCC_RGBX 0x58424752u

static inline uint8_t kestrelPatternByte(uint32_t frameIndex, uint32_t row, uint32_t byteInRow) {
  return (uint8_t)(frameIndex + byteInRow + 3u * row + 29u * (byteInRow >> 8) + 53u * (row >> 8));
}

/* True for the five FourCCs the pattern knows. */
static inline bool kestrelPatternKnows(uint32_t fourCC) {
  return fourCC == KESTREL_FOURCC_UYVY || fourCC == KESTREL_FOURCC_BGRA || fourCC == KESTREL_FOURCC_BGRX ||
         fourCC == KESTREL_FOURCC_RGBA || fourCC == KESTREL_FOURCC_RGBX;
}

static inline bool kestrelPatternHasX(uint32_t fourCC) {
  return fourCC == KESTREL_FOURCC_BGRX || fourCC == KESTREL_FOURCC_RGBX;
}

static inline bool kestrelPatternRedFirst(uint32_t fourCC) {
  return fourCC == KESTREL_FOURCC_RGBA || fourCC == KESTREL_FOURCC_RGBX;
}

/* Bytes of one packed row; 0 for an unknown FourCC. */
static inline size_t kestrelPatternRowBytes(uint32_t fourCC, uint32_t width) {
  if (!kestrelPatternKnows(fourCC)) return 0;
  return (size_t)width * (fourCC == KESTREL_FOURCC_UYVY ? 2u : 4u);
}

/* FourCC from its four-letter name ("UYVY", ...); 0 when unknown. */
static inline uint32_t kestrelPatternFourCCFromName(const char* name) {
  static const struct {
    const char* name;
    uint32_t fourCC;
  } names[] = {{"UYVY", KESTREL_FOURCC_UYVY},
               {"BGRA", KESTREL_FOURCC_BGRA},
               {"BGRX", KESTREL_FOURCC_BGRX},
               {"RGBA", KESTREL_FOURCC_RGBA},
               {"RGBX", KESTREL_FOURCC_RGBX}};
  for (size_t n = 0; n < sizeof names / sizeof names[0]; ++n) {
    if (strcmp(name, names[n].name) == 0) return names[n].fourCC;
  }
  return 0;
}

/* Writes row `row` of frame `frameIndex` in the sender's layout to dstRow. */
static inline void kestrelPatternFillRow(uint8_t* dstRow, uint32_t fourCC, uint32_t width, uint32_t row,
                                         uint32_t frameIndex) {
  size_t rowBytes = kestrelPatternRowBytes(fourCC, width);
  for (size_t i = 0; i < rowBytes; ++i) dstRow[i] = kestrelPatternByte(frameIndex, row, (uint32_t)i);
  if (kestrelPatternHasX(fourCC)) {
    for (size_t i = 3; i < rowBytes; i += 4) dstRow[i] = 255;
  }
}

/* Fills a whole picture whose rows are strideBytes apart (>= the row size);
 * the bytes between rows are set to 0xEE. */
static inline void kestrelPatternFill(uint8_t* dstFrame, uint32_t fourCC, uint32_t width, uint32_t height,
                                      size_t strideBytes, uint32_t frameIndex) {
  size_t rowBytes = kestrelPatternRowBytes(fourCC, width);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* dstRow = dstFrame + (size_t)y * strideBytes;
    kestrelPatternFillRow(dstRow, fourCC, width, y, frameIndex);
    if (strideBytes > rowBytes) memset(dstRow + rowBytes, 0xEE, strideBytes - rowBytes);
  }
}

/* BT.601, studio range (luma 16..235, chroma centred on 128) to full-range
 * RGB, in the common 8-bit integer form; >> on a negative value is taken as
 * floor division, written out so as not to rely on the compiler. */
static inline uint8_t kestrelPatternClip(int32_t sum) {
  if (sum < -128) return 0;
  if (sum > 65407) return 255;
  return (uint8_t)((sum + 128) >> 8);
}

static inline void kestrelPatternYuvToRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t rgb[3]) {
  int32_t c = (int32_t)y - 16, d = (int32_t)u - 128, e = (int32_t)v - 128;
  rgb[0] = kestrelPatternClip(298 * c + 409 * e);
  rgb[1] = kestrelPatternClip(298 * c - 100 * d - 208 * e);
  rgb[2] = kestrelPatternClip(298 * c + 516 * d);
}

/* The bytes a receiver should get for row `row` when the sender sent
 * `sentFourCC` and the frame arrived as `recvFourCC`: the same format, "UYVY"
 * converted to any 4-byte format, or a 4-byte format with its colour order
 * swapped (alpha or X kept as sent). An odd last "UYVY" pixel takes the last
 * whole group's chroma. Returns false for pairs that no conversion joins. */
static inline bool kestrelPatternExpectedRow(uint8_t* dstRow, uint32_t sentFourCC, uint32_t recvFourCC,
                                             uint32_t width, uint32_t row, uint32_t frameIndex) {
  if (!kestrelPatternKnows(sentFourCC) || !kestrelPatternKnows(recvFourCC)) return false;
  if (sentFourCC == recvFourCC) {
    kestrelPatternFillRow(dstRow, sentFourCC, width, row, frameIndex);
    return true;
  }
  if (recvFourCC == KESTREL_FOURCC_UYVY) return false;
  bool redFirst = kestrelPatternRedFirst(recvFourCC);
  if (sentFourCC == KESTREL_FOURCC_UYVY) {
    if (width == 1) return false; /* no whole group to take chroma from */
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t group = x / 2 < width / 2 ? x / 2 : width / 2 - 1;
      uint8_t u = kestrelPatternByte(frameIndex, row, 4 * group);
      uint8_t v = kestrelPatternByte(frameIndex, row, 4 * group + 2);
      uint8_t y = kestrelPatternByte(frameIndex, row, 2 * x + 1);
      uint8_t rgb[3];
      kestrelPatternYuvToRgb(y, u, v, rgb);
      uint8_t* dst = dstRow + 4 * (size_t)x;
      dst[0] = redFirst ? rgb[0] : rgb[2];
      dst[1] = rgb[1];
      dst[2] = redFirst ? rgb[2] : rgb[0];
      dst[3] = 255;
    }
    return true;
  }
  /* both 4-byte formats: swap the colour order if it differs */
  kestrelPatternFillRow(dstRow, sentFourCC, width, row, frameIndex);
  if (kestrelPatternRedFirst(sentFourCC) != redFirst) {
    for (size_t i = 0; i < 4 * (size_t)width; i += 4) {
      uint8_t first = dstRow[i];
      dstRow[i] = dstRow[i + 2];
      dstRow[i + 2] = first;
    }
  }
  return true;
}

#endif /* KESTREL_TESTS_SUPPORT_TESTPATTERN_H */
