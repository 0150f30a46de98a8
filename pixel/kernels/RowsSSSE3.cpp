// SSSE3 rows. Compiled with -mssse3; called only where the processor has
// SSSE3. Includes nothing but intrinsics and constants (see RowsAVX2.cpp).
#include <tmmintrin.h>

#include "kernels/Bt601.h"
#include "kernels/Rows.h"

namespace kestrel::pixel {

namespace {

// The lane form of Bt601.h, 8 pixels at a time.
inline __m128i bytePair(int32_t first, int32_t second) {
  return _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(second)) << 8 |
                                             static_cast<uint8_t>(first)));
}

inline __m128i lanes16(int32_t value) { return _mm_set1_epi16(static_cast<int16_t>(value)); }

inline __m128i colour(__m128i linear, int32_t linearOffset, __m128i rest, int32_t restOffset) {
  return _mm_add_epi16(_mm_add_epi16(linear, lanes16(linearOffset)),
                       _mm_srai_epi16(_mm_add_epi16(rest, lanes16(restOffset)), bt601::shift));
}

inline void convert8(__m128i uyvy, __m128i& r, __m128i& g, __m128i& b) {
  using bt601::blueLanes;
  using bt601::greenLanes;
  using bt601::redLanes;
  const __m128i yv =
      _mm_shuffle_epi8(uyvy, _mm_setr_epi8(1, 2, 3, 2, 5, 6, 7, 6, 9, 10, 11, 10, 13, 14, 15, 14));
  const __m128i yu =
      _mm_shuffle_epi8(uyvy, _mm_setr_epi8(1, 0, 3, 0, 5, 4, 7, 4, 9, 8, 11, 8, 13, 12, 15, 12));
  r = colour(_mm_maddubs_epi16(yv, bytePair(redLanes.lumaHigh, redLanes.vHigh)), redLanes.linearOffset,
             _mm_maddubs_epi16(yv, bytePair(redLanes.lumaLow, redLanes.vLow)), redLanes.restOffset);
  g = colour(_mm_maddubs_epi16(yv, bytePair(greenLanes.lumaHigh, greenLanes.vHigh)), greenLanes.linearOffset,
             _mm_add_epi16(_mm_maddubs_epi16(yv, bytePair(greenLanes.lumaLow, greenLanes.vLow)),
                           _mm_maddubs_epi16(yu, bytePair(0, greenLanes.uLow))),
             greenLanes.restOffset);
  b = colour(_mm_maddubs_epi16(yu, bytePair(blueLanes.lumaHigh, blueLanes.uHigh)), blueLanes.linearOffset,
             _mm_maddubs_epi16(yu, bytePair(blueLanes.lumaLow, blueLanes.uLow)), blueLanes.restOffset);
}

inline __m128i load(const uint8_t* src) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)); }

inline void store(uint8_t* dst, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), value); }

// 16 pixels (32 source bytes) to one byte per pixel in each of r, g, b.
inline void convert16(const uint8_t* src, __m128i& r, __m128i& g, __m128i& b) {
  __m128i rA, gA, bA, rB, gB, bB;
  convert8(load(src), rA, gA, bA);
  convert8(load(src + 16), rB, gB, bB);
  r = _mm_packus_epi16(rA, rB);
  g = _mm_packus_epi16(gA, gB);
  b = _mm_packus_epi16(bA, bB);
}

// UYVY to 4-byte pixels: the first byte is blue, or red when redFirst.
template <bool redFirst>
void convertRowUYVY2X(const uint8_t* srcUYVY, uint8_t* dst, size_t width) {
  const __m128i filler = _mm_set1_epi8(-1);
  const size_t blockEnd = width & ~size_t{15};
  for (size_t x = 0; x < blockEnd; x += 16) {
    __m128i r, g, b;
    convert16(srcUYVY + 2 * x, r, g, b);
    const __m128i first = redFirst ? r : b;
    const __m128i third = redFirst ? b : r;
    const __m128i pairsLow = _mm_unpacklo_epi8(first, g);
    const __m128i pairsHigh = _mm_unpackhi_epi8(first, g);
    const __m128i restLow = _mm_unpacklo_epi8(third, filler);
    const __m128i restHigh = _mm_unpackhi_epi8(third, filler);
    uint8_t* out = dst + 4 * x;
    store(out, _mm_unpacklo_epi16(pairsLow, restLow));
    store(out + 16, _mm_unpackhi_epi16(pairsLow, restLow));
    store(out + 32, _mm_unpacklo_epi16(pairsHigh, restHigh));
    store(out + 48, _mm_unpackhi_epi16(pairsHigh, restHigh));
  }
  if (redFirst) {
    convertRowTailUYVY2RGBX_C(srcUYVY, dst, width, blockEnd);
  } else {
    convertRowTailUYVY2BGRX_C(srcUYVY, dst, width, blockEnd);
  }
}

// 3-byte pixels to 4-byte ones with filler 255, the channels kept or turned round.
template <bool reversed>
void expandRow3To4(const uint8_t* src3, uint8_t* dst4, size_t pixelCount) {
  constexpr int z = -128;
  const __m128i expand = reversed ? _mm_setr_epi8(2, 1, 0, z, 5, 4, 3, z, 8, 7, 6, z, 11, 10, 9, z)
                                  : _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
  const __m128i filler = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8_t* src = src3 + 3 * i;
    const __m128i in0 = load(src);
    const __m128i in1 = load(src + 16);
    const __m128i in2 = load(src + 32);
    uint8_t* dst = dst4 + 4 * i;
    store(dst, _mm_or_si128(_mm_shuffle_epi8(in0, expand), filler));
    store(dst + 16, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in1, in0, 12), expand), filler));
    store(dst + 32, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in2, in1, 8), expand), filler));
    store(dst + 48, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(in2, 4), expand), filler));
  }
  if (reversed) {
    expandRowRGB2BGRX_C(src3 + 3 * blockEnd, dst4 + 4 * blockEnd, pixelCount - blockEnd);
  } else {
    expandRowBGR2BGRX_C(src3 + 3 * blockEnd, dst4 + 4 * blockEnd, pixelCount - blockEnd);
  }
}

// UYVY to 3-byte pixels: red first, or blue first unless redFirst.
template <bool redFirst>
void convertRowUYVY2Packed(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  constexpr int z = -128;  // shuffle index that writes 0
  const __m128i r0 = _mm_setr_epi8(0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z, z, 5);
  const __m128i g0 = _mm_setr_epi8(z, 0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z, z);
  const __m128i b0 = _mm_setr_epi8(z, z, 0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z);
  const __m128i r1 = _mm_setr_epi8(z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z, 10, z);
  const __m128i g1 = _mm_setr_epi8(5, z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z, 10);
  const __m128i b1 = _mm_setr_epi8(z, 5, z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z);
  const __m128i r2 = _mm_setr_epi8(z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15, z, z);
  const __m128i g2 = _mm_setr_epi8(z, z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15, z);
  const __m128i b2 = _mm_setr_epi8(10, z, z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15);

  const size_t blockEnd = width & ~size_t{15};
  for (size_t x = 0; x < blockEnd; x += 16) {
    __m128i red, g, blue;
    convert16(srcUYVY + 2 * x, red, g, blue);
    // The masks place the first channel's bytes in r and the third's in b.
    const __m128i r = redFirst ? red : blue;
    const __m128i b = redFirst ? blue : red;
    uint8_t* dst = dstRGB + 3 * x;
    store(dst, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)),
                            _mm_shuffle_epi8(b, b0)));
    store(dst + 16, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)),
                                 _mm_shuffle_epi8(b, b1)));
    store(dst + 32, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)),
                                 _mm_shuffle_epi8(b, b2)));
  }
  if (redFirst) {
    convertRowTailUYVY2RGB_C(srcUYVY, dstRGB, width, blockEnd);
  } else {
    convertRowTailUYVY2BGR_C(srcUYVY, dstRGB, width, blockEnd);
  }
}

// 4-byte pixels to 3-byte ones, the fourth byte dropped, the channels kept or turned round.
template <bool reversed>
void copyRow4To3(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  constexpr int z = -128;
  const __m128i compact = reversed ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, z, z, z, z)
                                   : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8_t* src = srcBGRX + 4 * i;
    const __m128i a = _mm_shuffle_epi8(load(src), compact);
    const __m128i b = _mm_shuffle_epi8(load(src + 16), compact);
    const __m128i c = _mm_shuffle_epi8(load(src + 32), compact);
    const __m128i d = _mm_shuffle_epi8(load(src + 48), compact);
    uint8_t* dst = dstBGR + 3 * i;
    store(dst, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store(dst + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store(dst + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  if (reversed) {
    copyRowBGRX2RGB_C(srcBGRX + 4 * blockEnd, dstBGR + 3 * blockEnd, pixelCount - blockEnd);
  } else {
    copyRowBGRX2BGR_C(srcBGRX + 4 * blockEnd, dstBGR + 3 * blockEnd, pixelCount - blockEnd);
  }
}

}  // namespace

void convertRowUYVY2RGB_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  convertRowUYVY2Packed<true>(srcUYVY, dstRGB, width);
}

void convertRowUYVY2BGR_SSSE3(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width) {
  convertRowUYVY2Packed<false>(srcUYVY, dstBGR, width);
}

void convertRowUYVY2BGRX_SSSE3(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width) {
  convertRowUYVY2X<false>(srcUYVY, dstBGRX, width);
}

void convertRowUYVY2RGBX_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width) {
  convertRowUYVY2X<true>(srcUYVY, dstRGBX, width);
}

void copyRowBGRX2BGR_SSSE3(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  copyRow4To3<false>(srcBGRX, dstBGR, pixelCount);
}

void copyRowBGRX2RGB_SSSE3(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount) {
  copyRow4To3<true>(srcBGRX, dstRGB, pixelCount);
}

void copyRowBGRA2RGBA_SSSE3(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount) {
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const size_t blockEnd = pixelCount & ~size_t{3};
  for (size_t i = 0; i < blockEnd; i += 4) {
    store(dstRGBA + 4 * i, _mm_shuffle_epi8(load(srcBGRA + 4 * i), swap));
  }
  copyRowBGRA2RGBA_C(srcBGRA + 4 * blockEnd, dstRGBA + 4 * blockEnd, pixelCount - blockEnd);
}

void expandRowBGR2BGRX_SSSE3(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  expandRow3To4<false>(srcBGR, dstBGRX, pixelCount);
}

void expandRowRGB2BGRX_SSSE3(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount) {
  expandRow3To4<true>(srcRGB, dstBGRX, pixelCount);
}

void reverseRowARGB2BGRA_SSSE3(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount) {
  const __m128i reverse = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const size_t blockEnd = pixelCount & ~size_t{3};
  for (size_t i = 0; i < blockEnd; i += 4) {
    store(dstBGRA + 4 * i, _mm_shuffle_epi8(load(srcARGB + 4 * i), reverse));
  }
  reverseRowARGB2BGRA_C(srcARGB + 4 * blockEnd, dstBGRA + 4 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRA2BGRX_SSSE3(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount) {
  const __m128i filler = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  // The last pixel's fourth byte may lie outside the view: the scalar row takes that pixel.
  const size_t blockEnd = pixelCount == 0 ? 0 : (pixelCount - 1) & ~size_t{3};
  for (size_t i = 0; i < blockEnd; i += 4) {
    store(dstBGRX + 4 * i, _mm_or_si128(load(srcBGRA + 4 * i), filler));
  }
  copyRowBGRA2BGRX_C(srcBGRA + 4 * blockEnd, dstBGRX + 4 * blockEnd, pixelCount - blockEnd);
}

}  // namespace kestrel::pixel
