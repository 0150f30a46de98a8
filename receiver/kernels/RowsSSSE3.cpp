// SSSE3 rows. Compiled with -mssse3; called only where the processor has
// SSSE3. Includes nothing but intrinsics (see RowsAVX2.cpp).
#include <tmmintrin.h>

#include "kernels/Rows.h"

namespace pixel {

namespace {

// The same split of the chroma sum as in RowsAVX2.cpp, on 8 pixels.
inline __m128i colourTerm(__m128i de, __m128i coefficients, __m128i c, __m128i q) {
  // Two neighbouring pixels share one U, V pair, so each 32-bit chroma sum has to serve two 16-bit
  // lanes; this copies its low half into both.
  const __m128i duplicateLow16 = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  // The sum needs 32 bits: 516 * 127 is 65532, too large for a signed 16-bit lane.
  const __m128i s = _mm_madd_epi16(de, coefficients);
  const __m128i a = _mm_shuffle_epi8(_mm_srai_epi32(s, 8), duplicateLow16);
  const __m128i b = _mm_shuffle_epi8(_mm_and_si128(s, _mm_set1_epi32(255)), duplicateLow16);
  // Equals (298 * c + s + 128) >> 8 without leaving 16 bits, since 298 is 256 + 42 and s is 256 *
  // a + b. For Y 235 and neutral chroma, c is 219, q is 9326 and the result is 36 + 219 = 255.
  return _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(q, b), 8), c), a);
}

inline __m128i pairOf(int16_t forU, int16_t forV) {
  // The casts through uint16_t keep a negative forU, such as -100, from sign-extending over forV
  // in the upper half.
  return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(forV)) << 16 |
                                             static_cast<uint16_t>(forU)));
}

inline void convert8(__m128i uyvy, __m128i& r, __m128i& g, __m128i& b) {
  // In each 16-bit lane the luma is the high byte and the chroma the low one, with U and V
  // alternating from lane to lane.
  const __m128i y = _mm_srli_epi16(uyvy, 8);
  const __m128i de = _mm_sub_epi16(_mm_and_si128(uyvy, _mm_set1_epi16(0xFF)), _mm_set1_epi16(128));
  const __m128i c = _mm_sub_epi16(y, _mm_set1_epi16(16));
  const __m128i q = _mm_add_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(42)), _mm_set1_epi16(128));
  r = colourTerm(de, pairOf(0, 409), c, q);
  g = colourTerm(de, pairOf(-100, -208), c, q);
  b = colourTerm(de, pairOf(516, 0), c, q);
}

inline __m128i load(const uint8_t* src) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)); }

inline void store(uint8_t* dst, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), value); }

}  // namespace

void convertRowUYVY2RGB_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  constexpr int z = -128;  // shuffle index that writes 0
  // 16 is no multiple of 3, so pixels straddle the stores: pixel 5 has R in the first and G, B in
  // the second; pixel 10 has only B in the third. For each output byte exactly one of the three
  // masks holds an index, so OR can merge them.
  const __m128i r0 = _mm_setr_epi8(0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z, z, 5);
  const __m128i g0 = _mm_setr_epi8(z, 0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z, z);
  const __m128i b0 = _mm_setr_epi8(z, z, 0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z);
  const __m128i r1 = _mm_setr_epi8(z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z, 10, z);
  const __m128i g1 = _mm_setr_epi8(5, z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z, 10);
  const __m128i b1 = _mm_setr_epi8(z, 5, z, z, 6, z, z, 7, z, z, 8, z, z, 9, z, z);
  const __m128i r2 = _mm_setr_epi8(z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15, z, z);
  const __m128i g2 = _mm_setr_epi8(z, z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15, z);
  const __m128i b2 = _mm_setr_epi8(10, z, z, 11, z, z, 12, z, z, 13, z, z, 14, z, z, 15);

  // Width 100 gives 96, leaving 4 pixels to the tail; below 16 the tail does the whole row.
  const size_t blockEnd = width & ~size_t{15};
  for (size_t x = 0; x < blockEnd; x += 16) {
    const uint8_t* src = srcUYVY + 2 * x;
    __m128i rA, gA, bA, rB, gB, bB;
    convert8(load(src), rA, gA, bA);
    convert8(load(src + 16), rB, gB, bB);
    // Signed saturation clamps here: a sum of 458 becomes 255, a negative one 0.
    const __m128i r = _mm_packus_epi16(rA, rB);
    const __m128i g = _mm_packus_epi16(gA, gB);
    const __m128i b = _mm_packus_epi16(bA, bB);
    uint8_t* dst = dstRGB + 3 * x;
    store(dst, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)),
                            _mm_shuffle_epi8(b, b0)));
    store(dst + 16, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)),
                                 _mm_shuffle_epi8(b, b1)));
    store(dst + 32, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)),
                                 _mm_shuffle_epi8(b, b2)));
  }
  convertRowTailUYVY2RGB_C(srcUYVY, dstRGB, width, blockEnd);
}

void copyRowBGRX2BGR_SSSE3(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  constexpr int z = -128;
  // The 12 kept bytes go to the bottom and the top 4 become zero, which lets the shifted
  // neighbours be merged by OR.
  const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8_t* src = srcBGRX + 4 * i;
    const __m128i a = _mm_shuffle_epi8(load(src), compact);
    const __m128i b = _mm_shuffle_epi8(load(src + 16), compact);
    const __m128i c = _mm_shuffle_epi8(load(src + 32), compact);
    const __m128i d = _mm_shuffle_epi8(load(src + 48), compact);
    uint8_t* dst = dstBGR + 3 * i;
    // The 48 output bytes are cut as 12 of a + 4 of b, 8 of b + 8 of c, 4 of c + 12 of d.
    store(dst, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    store(dst + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    store(dst + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  // Takes advanced pointers and the count left: for 35 pixels, 3 from source byte 128 and
  // destination byte 96.
  copyRowBGRX2BGR_C(srcBGRX + 4 * blockEnd, dstBGR + 3 * blockEnd, pixelCount - blockEnd);
}

void expandRowBGR2BGRX_SSSE3(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  constexpr int z = -128;
  const __m128i expand = _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
  // On a little-endian processor this sets the fourth byte of each pixel to 255.
  const __m128i filler = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8_t* src = srcBGR + 3 * i;
    // The three loads cover exactly the block's 48 bytes, so nothing past the row is read.
    const __m128i in0 = load(src);
    const __m128i in1 = load(src + 16);
    const __m128i in2 = load(src + 32);
    uint8_t* dst = dstBGRX + 4 * i;
    store(dst, _mm_or_si128(_mm_shuffle_epi8(in0, expand), filler));
    // Pixels 4 to 7 start at byte 12 and so span two loads; alignr brings them to the bottom,
    // where expand reads its 12 bytes. The next groups start at bytes 24 and 36.
    store(dst + 16, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in1, in0, 12), expand), filler));
    store(dst + 32, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(in2, in1, 8), expand), filler));
    store(dst + 48, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(in2, 4), expand), filler));
  }
  expandRowBGR2BGRX_C(srcBGR + 3 * blockEnd, dstBGRX + 4 * blockEnd, pixelCount - blockEnd);
}

}  // namespace pixel
