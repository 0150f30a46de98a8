// SSSE3 rows of RowsPlanar.h: 16 pixels a block, the tail to the _C rows.
#include <tmmintrin.h>

#include "kernels/RowsPlanar.h"

namespace kestrel::pixel {

namespace {

__m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Sixteen 16-bit samples to their rounded top bytes, saturating as topByte does.
__m128i narrow(__m128i low, __m128i high) {
  const __m128i half = _mm_set1_epi16(128);
  return _mm_packus_epi16(_mm_srli_epi16(_mm_adds_epu16(low, half), 8),
                          _mm_srli_epi16(_mm_adds_epu16(high, half), 8));
}

// UYVY of 16 pixels from 16 luma and 16 chroma bytes (Cb Cr alternating).
void interleave(uint8_t* dst, __m128i y, __m128i c) {
  store(dst, _mm_unpacklo_epi8(c, y));
  store(dst + 16, _mm_unpackhi_epi8(c, y));
}

// Byte 3 of four pixels from four alpha bytes at positions `first`..first+3.
void fillFour(uint8_t* dst, __m128i alpha, int first) {
  const __m128i spread = _mm_setr_epi8(-1, -1, -1, char(first), -1, -1, -1, char(first + 1), -1, -1, -1,
                                       char(first + 2), -1, -1, -1, char(first + 3));
  const __m128i keep = _mm_set1_epi32(0x00ffffff);
  store(dst, _mm_or_si128(_mm_and_si128(load(dst), keep), _mm_shuffle_epi8(alpha, spread)));
}

void fillSixteen(uint8_t* dst, __m128i alpha) {
  for (int i = 0; i < 4; ++i) fillFour(dst + 16 * i, alpha, 4 * i);
}

}  // namespace

void gatherRowNV12ToUYVY_SSSE3(const uint8_t* srcY, const uint8_t* srcCbCr, uint8_t* dstUYVY, size_t width) {
  size_t x = 0;
  for (; x + 16 <= width; x += 16) interleave(dstUYVY + 2 * x, load(srcY + x), load(srcCbCr + x));
  gatherRowNV12ToUYVY_C(srcY + x, srcCbCr + x, dstUYVY + 2 * x, width - x);
}

void gatherRowI420ToUYVY_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstUYVY, size_t width) {
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m128i u = load(srcU + x / 2), v = load(srcV + x / 2);
    interleave(dstUYVY + 2 * x, load(srcY + x), _mm_unpacklo_epi8(u, v));
    interleave(dstUYVY + 2 * x + 32, load(srcY + x + 16), _mm_unpackhi_epi8(u, v));
  }
  gatherRowI420ToUYVY_C(srcY + x, srcU + x / 2, srcV + x / 2, dstUYVY + 2 * x, width - x);
}

void narrowRowP216ToUYVY_SSSE3(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstUYVY,
                               size_t width) {
  size_t x = 0;
  for (; x + 16 <= width; x += 16)
    interleave(dstUYVY + 2 * x, narrow(load(srcY + x), load(srcY + x + 8)),
               narrow(load(srcCbCr + x), load(srcCbCr + x + 8)));
  narrowRowP216ToUYVY_C(srcY + x, srcCbCr + x, dstUYVY + 2 * x, width - x);
}

void fillRowAlpha_SSSE3(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t width) {
  size_t x = 0;
  for (; x + 16 <= width; x += 16) fillSixteen(dstPixels + 4 * x, load(srcAlpha + x));
  fillRowAlpha_C(srcAlpha + x, dstPixels + 4 * x, width - x);
}

void fillRowAlpha16_SSSE3(const uint16_t* srcAlpha, uint8_t* dstPixels, size_t width) {
  size_t x = 0;
  for (; x + 16 <= width; x += 16)
    fillSixteen(dstPixels + 4 * x, narrow(load(srcAlpha + x), load(srcAlpha + x + 8)));
  fillRowAlpha16_C(srcAlpha + x, dstPixels + 4 * x, width - x);
}

}  // namespace kestrel::pixel
