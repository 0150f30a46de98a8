// SSSE3 rows of the BT.709 planar conversions, the AVX2 rows' method in
// 128-bit lanes. Compiled with -mssse3; called only where the processor has
// SSSE3. Includes nothing but intrinsics, so no inline function of a shared
// header is built here for SSSE3.
#include <tmmintrin.h>

#include "kernels/Rows709.h"

namespace kestrel::pixel {

namespace {

using namespace bt709;

inline __m128i pairOf(int32_t low, int32_t high) {
  return _mm_set1_epi32(int32_t(uint32_t(high) << 16 | (uint32_t(low) & 0xFFFF)));
}

inline __m128i sumOf(__m128i far, __m128i green, __m128i farCoefficients, __m128i greenCoefficients) {
  return _mm_add_epi32(_mm_madd_epi16(far, farCoefficients), _mm_madd_epi16(green, greenCoefficients));
}

template <bool redFirst>
void toPlanes(const uint8_t* src, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width) {
  const __m128i lowHigh = _mm_set1_epi32(0x00FF00FF);
  const __m128i yFar = redFirst ? pairOf(yR, yB) : pairOf(yB, yR);
  const __m128i uFar = redFirst ? pairOf(uR, uB) : pairOf(uB, uR);
  const __m128i vFar = redFirst ? pairOf(vR, vB) : pairOf(vB, vR);
  const __m128i yGreen = pairOf(yG, 0), uGreen = pairOf(uG, 0), vGreen = pairOf(vG, 0);
  const __m128i yOff = _mm_set1_epi32(yOffset), cOff = _mm_set1_epi32(cOffset);
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16));
    const __m128i aFar = _mm_and_si128(a, lowHigh), aGreen = _mm_and_si128(_mm_srli_epi32(a, 8), lowHigh);
    const __m128i bFar = _mm_and_si128(b, lowHigh), bGreen = _mm_and_si128(_mm_srli_epi32(b, 8), lowHigh);
    const __m128i ya = _mm_srli_epi32(_mm_add_epi32(sumOf(aFar, aGreen, yFar, yGreen), yOff), 15);
    const __m128i yb = _mm_srli_epi32(_mm_add_epi32(sumOf(bFar, bGreen, yFar, yGreen), yOff), 15);
    const __m128i y16 = _mm_packs_epi32(ya, yb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dstY + x), _mm_packus_epi16(y16, y16));
    const __m128i u = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(sumOf(aFar, aGreen, uFar, uGreen), sumOf(bFar, bGreen, uFar, uGreen)),
                      cOff),
        16);
    const __m128i v = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(sumOf(aFar, aGreen, vFar, vGreen), sumOf(bFar, bGreen, vFar, vGreen)),
                      cOff),
        16);
    const __m128i uv16 = _mm_packs_epi32(u, v);
    const __m128i uv8 = _mm_packus_epi16(uv16, uv16);
    const int32_t u4 = _mm_cvtsi128_si32(uv8), v4 = _mm_cvtsi128_si32(_mm_srli_si128(uv8, 4));
    __builtin_memcpy(dstU + x / 2, &u4, 4);
    __builtin_memcpy(dstV + x / 2, &v4, 4);
  }
  if (x < width) {
    (redFirst ? convertRowRGBX2I422_C : convertRowBGRX2I422_C)(src + 4 * x, dstY + x, dstU + x / 2,
                                                               dstV + x / 2, width - x);
  }
}

template <bool redFirst>
void fromPlanes(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dst, size_t width) {
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i red = pairOf(c, rE), blue = pairOf(c, bD), greenD = pairOf(c, gD), greenE = pairOf(0, gE);
  const __m128i rounding = _mm_set1_epi32(round);
  // Four luma bytes, and two chroma bytes each twice, widened to int32 lanes.
  const __m128i widen = _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1);
  const __m128i widenTwice = _mm_setr_epi8(0, -1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 1, -1, -1, -1);
  // Bytes r0..r3 g0..g3 b0..b3 to four pixels in the row's channel order.
  const __m128i interleave = redFirst ? _mm_setr_epi8(0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1)
                                      : _mm_setr_epi8(8, 4, 0, -1, 9, 5, 1, -1, 10, 6, 2, -1, 11, 7, 3, -1);
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    int32_t y4;
    int16_t u2, v2;
    __builtin_memcpy(&y4, srcY + x, 4);
    __builtin_memcpy(&u2, srcU + x / 2, 2);
    __builtin_memcpy(&v2, srcV + x / 2, 2);
    const __m128i y = _mm_shuffle_epi8(_mm_cvtsi32_si128(y4), widen);
    const __m128i d = _mm_sub_epi32(_mm_shuffle_epi8(_mm_cvtsi32_si128(u2), widenTwice), _mm_set1_epi32(128));
    const __m128i e = _mm_sub_epi32(_mm_shuffle_epi8(_mm_cvtsi32_si128(v2), widenTwice), _mm_set1_epi32(128));
    const __m128i cc = _mm_and_si128(_mm_sub_epi32(y, _mm_set1_epi32(16)), low16);
    const __m128i cd = _mm_or_si128(cc, _mm_slli_epi32(d, 16)), ce = _mm_or_si128(cc, _mm_slli_epi32(e, 16));
    const __m128i r = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ce, red), rounding), 13);
    const __m128i g = _mm_srai_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(cd, greenD), _mm_madd_epi16(ce, greenE)), rounding), 13);
    const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(cd, blue), rounding), 13);
    // packus clips each channel to 0..255 as the scalar row does.
    const __m128i rgb = _mm_packus_epi16(_mm_packs_epi32(r, g), _mm_packs_epi32(b, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x),
                     _mm_or_si128(_mm_shuffle_epi8(rgb, interleave), opaque));
  }
  if (x < width) {
    (redFirst ? convertRowI4222RGBX_C : convertRowI4222BGRX_C)(srcY + x, srcU + x / 2, srcV + x / 2,
                                                               dst + 4 * x, width - x);
  }
}

}  // namespace

void convertRowBGRX2I422_SSSE3(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               size_t width) {
  toPlanes<false>(srcBGRX, dstY, dstU, dstV, width);
}

void convertRowRGBX2I422_SSSE3(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               size_t width) {
  toPlanes<true>(srcRGBX, dstY, dstU, dstV, width);
}

void convertRowI4222BGRX_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstBGRX, size_t width) {
  fromPlanes<false>(srcY, srcU, srcV, dstBGRX, width);
}

void convertRowI4222RGBX_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstRGBX, size_t width) {
  fromPlanes<true>(srcY, srcU, srcV, dstRGBX, width);
}

}  // namespace kestrel::pixel
