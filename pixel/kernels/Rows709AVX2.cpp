// AVX2 rows of the BT.709 planar conversions. Compiled with -mavx2; called
// only where the processor has AVX2. Each 32-bit lane holds one pixel, so
// pmaddwd forms the scalar row's sums exactly: the pixel's bytes 0 and 2 as
// one 16-bit pair, byte 1 and the fourth byte as another. Includes nothing
// but intrinsics, so no inline function of a shared header is built here for AVX2.
#include <immintrin.h>

#include "kernels/Rows709.h"

namespace kestrel::pixel {

namespace {

using namespace bt709;

inline __m256i pairOf(int32_t low, int32_t high) {
  return _mm256_set1_epi32(int32_t(uint32_t(high) << 16 | (uint32_t(low) & 0xFFFF)));
}

// Pixel pairs' chroma sums of 16 pixels, descaled: sums of lanes (0,1),
// (2,3), ... of `a` then of `b`, in pixel order.
inline __m256i chromaOfPairs(__m256i a, __m256i b) {
  const __m256i pairs = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
  return _mm256_srai_epi32(_mm256_add_epi32(pairs, _mm256_set1_epi32(cOffset)), 16);
}

template <bool redFirst>
void toPlanes(const uint8_t* src, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width) {
  const __m256i lowHigh = _mm256_set1_epi32(0x00FF00FF);
  // Byte 0 is blue in BGRX, red in RGBX; byte 2 the other.
  const __m256i yFar = redFirst ? pairOf(yR, yB) : pairOf(yB, yR);
  const __m256i uFar = redFirst ? pairOf(uR, uB) : pairOf(uB, uR);
  const __m256i vFar = redFirst ? pairOf(vR, vB) : pairOf(vB, vR);
  const __m256i yGreen = pairOf(yG, 0), uGreen = pairOf(uG, 0), vGreen = pairOf(vG, 0);
  const __m256i yOff = _mm256_set1_epi32(yOffset);
  size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x + 32));
    const __m256i aFar = _mm256_and_si256(a, lowHigh);
    const __m256i aGreen = _mm256_and_si256(_mm256_srli_epi32(a, 8), lowHigh);
    const __m256i bFar = _mm256_and_si256(b, lowHigh);
    const __m256i bGreen = _mm256_and_si256(_mm256_srli_epi32(b, 8), lowHigh);

    const __m256i ya = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(aFar, yFar), _mm256_madd_epi16(aGreen, yGreen)),
                         yOff),
        15);
    const __m256i yb = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bFar, yFar), _mm256_madd_epi16(bGreen, yGreen)),
                         yOff),
        15);
    const __m256i y16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(ya, yb), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dstY + x),
                     _mm_packus_epi16(_mm256_castsi256_si128(y16), _mm256_extracti128_si256(y16, 1)));

    const __m256i u =
        chromaOfPairs(_mm256_add_epi32(_mm256_madd_epi16(aFar, uFar), _mm256_madd_epi16(aGreen, uGreen)),
                      _mm256_add_epi32(_mm256_madd_epi16(bFar, uFar), _mm256_madd_epi16(bGreen, uGreen)));
    const __m256i v =
        chromaOfPairs(_mm256_add_epi32(_mm256_madd_epi16(aFar, vFar), _mm256_madd_epi16(aGreen, vGreen)),
                      _mm256_add_epi32(_mm256_madd_epi16(bFar, vFar), _mm256_madd_epi16(bGreen, vGreen)));
    const __m256i uv16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(u, v), 0xD8);
    const __m128i uv8 = _mm_packus_epi16(_mm256_castsi256_si128(uv16), _mm256_extracti128_si256(uv16, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dstU + x / 2), uv8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dstV + x / 2), _mm_srli_si128(uv8, 8));
  }
  if (x < width) {
    (redFirst ? convertRowRGBX2I422_C : convertRowBGRX2I422_C)(src + 4 * x, dstY + x, dstU + x / 2,
                                                               dstV + x / 2, width - x);
  }
}

// Four chroma bytes, each widened to the two int32 lanes of its pixel pair.
inline __m256i chromaOf8(const uint8_t* src) {
  int32_t four;
  __builtin_memcpy(&four, src, 4);  // no header: nothing inline from one built for AVX2
  const __m128i twice = _mm_shuffle_epi8(
      _mm_cvtsi32_si128(four), _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1));
  return _mm256_cvtepu8_epi32(twice);
}

inline __m256i descale(__m256i sum) {
  const __m256i value = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(round)), 13);
  return _mm256_min_epi32(_mm256_max_epi32(value, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

template <bool redFirst>
void fromPlanes(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dst, size_t width) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i red = pairOf(c, rE), blue = pairOf(c, bD), greenD = pairOf(c, gD), greenE = pairOf(0, gE);
  const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcY + x)));
    const __m256i cc = _mm256_and_si256(_mm256_sub_epi32(y, _mm256_set1_epi32(16)), low16);
    const __m256i d = _mm256_sub_epi32(chromaOf8(srcU + x / 2), _mm256_set1_epi32(128));
    const __m256i e = _mm256_sub_epi32(chromaOf8(srcV + x / 2), _mm256_set1_epi32(128));
    const __m256i cd = _mm256_or_si256(cc, _mm256_slli_epi32(d, 16));
    const __m256i ce = _mm256_or_si256(cc, _mm256_slli_epi32(e, 16));
    const __m256i r = descale(_mm256_madd_epi16(ce, red));
    const __m256i g = descale(_mm256_add_epi32(_mm256_madd_epi16(cd, greenD), _mm256_madd_epi16(ce, greenE)));
    const __m256i b = descale(_mm256_madd_epi16(cd, blue));
    const __m256i first = redFirst ? r : b, third = redFirst ? b : r;
    const __m256i pixels = _mm256_or_si256(_mm256_or_si256(first, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(third, 16), opaque));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), pixels);
  }
  if (x < width) {
    (redFirst ? convertRowI4222RGBX_C : convertRowI4222BGRX_C)(srcY + x, srcU + x / 2, srcV + x / 2,
                                                               dst + 4 * x, width - x);
  }
}

}  // namespace

void convertRowBGRX2I422_AVX2(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              size_t width) {
  toPlanes<false>(srcBGRX, dstY, dstU, dstV, width);
}

void convertRowRGBX2I422_AVX2(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              size_t width) {
  toPlanes<true>(srcRGBX, dstY, dstU, dstV, width);
}

void convertRowI4222BGRX_AVX2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstBGRX,
                              size_t width) {
  fromPlanes<false>(srcY, srcU, srcV, dstBGRX, width);
}

void convertRowI4222RGBX_AVX2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstRGBX,
                              size_t width) {
  fromPlanes<true>(srcY, srcU, srcV, dstRGBX, width);
}

}  // namespace kestrel::pixel
