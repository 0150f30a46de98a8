// AVX2 rows. Compiled with -mavx2; called only where the processor has AVX2.
// Includes nothing but intrinsics and the constants of Bt601.h (internal
// linkage), so no inline function of a shared header is instantiated here
// with AVX2 code for the scalar rows to pick up.
#include <immintrin.h>

#include "kernels/Bt601.h"
#include "kernels/Rows.h"

namespace kestrel::pixel {

namespace {

// The lane form of Bt601.h: 16-bit lanes give the scalar row's result bit
// for bit and packus does its clipping. pmaddubsw forms each term straight
// from the unsigned bytes (Y, V) or (Y, U) of a pixel.
inline __m256i bytePair(int32_t first, int32_t second) {
  return _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(second)) << 8 |
                                                static_cast<uint8_t>(first)));
}

inline __m256i lanes16(int32_t value) { return _mm256_set1_epi16(static_cast<int16_t>(value)); }

inline __m256i colour(__m256i linear, int32_t linearOffset, __m256i rest, int32_t restOffset) {
  return _mm256_add_epi16(_mm256_add_epi16(linear, lanes16(linearOffset)),
                          _mm256_srai_epi16(_mm256_add_epi16(rest, lanes16(restOffset)), bt601::shift));
}

// 16 pixels (8 groups) to R, G, B in int16 lanes, in pixel order per lane.
inline void convert16(__m256i uyvy, __m256i& r, __m256i& g, __m256i& b) {
  using bt601::blueLanes;
  using bt601::greenLanes;
  using bt601::redLanes;
  // Per pixel the 16-bit lane (Y, V) or (Y, U) of its group.
  const __m256i pickYV = _mm256_setr_epi8(1, 2, 3, 2, 5, 6, 7, 6, 9, 10, 11, 10, 13, 14, 15, 14, 1, 2, 3, 2,
                                          5, 6, 7, 6, 9, 10, 11, 10, 13, 14, 15, 14);
  const __m256i pickYU = _mm256_setr_epi8(1, 0, 3, 0, 5, 4, 7, 4, 9, 8, 11, 8, 13, 12, 15, 12, 1, 0, 3, 0, 5,
                                          4, 7, 4, 9, 8, 11, 8, 13, 12, 15, 12);
  const __m256i yv = _mm256_shuffle_epi8(uyvy, pickYV);
  const __m256i yu = _mm256_shuffle_epi8(uyvy, pickYU);
  r = colour(_mm256_maddubs_epi16(yv, bytePair(redLanes.lumaHigh, redLanes.vHigh)), redLanes.linearOffset,
             _mm256_maddubs_epi16(yv, bytePair(redLanes.lumaLow, redLanes.vLow)), redLanes.restOffset);
  g = colour(_mm256_maddubs_epi16(yv, bytePair(greenLanes.lumaHigh, greenLanes.vHigh)),
             greenLanes.linearOffset,
             _mm256_add_epi16(_mm256_maddubs_epi16(yv, bytePair(greenLanes.lumaLow, greenLanes.vLow)),
                              _mm256_maddubs_epi16(yu, bytePair(0, greenLanes.uLow))),
             greenLanes.restOffset);
  b = colour(_mm256_maddubs_epi16(yu, bytePair(blueLanes.lumaHigh, blueLanes.uHigh)), blueLanes.linearOffset,
             _mm256_maddubs_epi16(yu, bytePair(blueLanes.lumaLow, blueLanes.uLow)), blueLanes.restOffset);
}

inline __m256i broadcast128(__m128i lane) { return _mm256_broadcastsi128_si256(lane); }

inline __m256i loadTwoLanes(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Streaming stores skip the cache; they need 32-byte aligned addresses.
template <bool streaming>
inline void store(uint8_t* dst, __m256i value) {
  if (streaming) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), value);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), value);
  }
}

// Pixels to convert before dst + pixelBytes * n is 32-byte aligned, a
// multiple of `multiple`; or ~0 when no such count exists.
inline size_t pixelsToAlignment(const uint8_t* dst, size_t pixelBytes, size_t multiple) {
  const size_t misalignment = reinterpret_cast<uintptr_t>(dst) % 32;
  for (size_t n = 0; n < 32; n += multiple) {
    if ((misalignment + pixelBytes * n) % 32 == 0) {
      return n;
    }
  }
  return ~size_t{0};
}

inline __m256i load(const uint8_t* src) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)); }

// 16 pixels (8 groups) to R, G, B less 128 in int16 lanes, in pixel order
// per lane, for packs_epi16 and a flip of the top bit. The same arithmetic as
// channel() in fewer operations: with the bytes centred (Y' = Y - 128, d, e)
// and x = 149 Y' + 304 shared by the colours,
//   R - 128 = (x + floor(204.5 e) + 64) >> 7
//   G - 128 = (x - 50 d - 104 e + 64) >> 7
//   B - 128 = ((x >> 1) + 129 d + 32) >> 6
// where pmulhrsw does the rounding shift. Every term fits int16; the two
// sums that may not saturate only where the colour clips either way.
inline void convert16Centred(__m256i uyvy, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i centred = _mm256_xor_si256(uyvy, _mm256_set1_epi8(-128));
  const __m256i x = _mm256_add_epi16(_mm256_maddubs_epi16(bytePair(0, 149), centred), lanes16(304));
  // Per pixel the 16-bit lane (d, e) of its group.
  const __m256i pickUV = _mm256_setr_epi8(0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14, 0, 2, 0, 2, 4,
                                          6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14);
  const __m256i de = _mm256_shuffle_epi8(centred, pickUV);
  const __m256i redChroma =
      _mm256_add_epi16(_mm256_maddubs_epi16(bytePair(0, 204), de), _mm256_srai_epi16(de, 9));
  r = _mm256_mulhrs_epi16(_mm256_adds_epi16(x, redChroma), lanes16(256));
  g = _mm256_mulhrs_epi16(_mm256_subs_epi16(x, _mm256_maddubs_epi16(bytePair(50, 104), de)), lanes16(256));
  b = _mm256_mulhrs_epi16(
      _mm256_add_epi16(_mm256_srai_epi16(x, 1), _mm256_maddubs_epi16(bytePair(129, 0), de)), lanes16(512));
}

// Converts pixels [firstPixel, blockEnd) of the row in blocks of 32 to
// 3-byte pixels, red first, or blue first unless redFirst.
template <bool streaming, bool redFirst = true>
void convertBlocksUYVY2RGB(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t firstPixel, size_t blockEnd) {
  // Each lane's 16 values of a colour turned so that byte p holds the value
  // of pixel i with 3 i + colour = p (mod 16); a blend per output chunk then
  // takes each byte from its colour.
  const __m256i turnFirst = broadcast128(_mm_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5));
  const __m256i turnSecond =
      broadcast128(_mm_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10));
  const __m256i turnThird = broadcast128(_mm_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15));
  constexpr int s = -128;  // blend mask byte that takes the second operand
  const __m256i second0 = broadcast128(_mm_setr_epi8(0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0));
  const __m256i third0 = broadcast128(_mm_setr_epi8(0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0));
  const __m256i second1 = broadcast128(_mm_setr_epi8(s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s));
  const __m256i third1 = broadcast128(_mm_setr_epi8(0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0));
  const __m256i second2 = broadcast128(_mm_setr_epi8(0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0));
  const __m256i third2 = broadcast128(_mm_setr_epi8(s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s, 0, 0, s));
  const __m256i topBit = _mm256_set1_epi8(-128);

  for (size_t x = firstPixel; x < blockEnd; x += 32) {
    const uint8_t* src = srcUYVY + 2 * x;
    // Pixels 0-7 and 16-23, then 8-15 and 24-31, so that packing puts 0-15
    // in the low lane and 16-31 in the high lane.
    __m256i rA, gA, bA, rB, gB, bB;
    convert16Centred(loadTwoLanes(src, src + 32), rA, gA, bA);
    convert16Centred(loadTwoLanes(src + 16, src + 48), rB, gB, bB);
    const __m256i red = _mm256_packs_epi16(rA, rB);
    const __m256i blue = _mm256_packs_epi16(bA, bB);
    const __m256i first = _mm256_shuffle_epi8(redFirst ? red : blue, turnFirst);
    const __m256i middle = _mm256_shuffle_epi8(_mm256_packs_epi16(gA, gB), turnSecond);
    const __m256i third = _mm256_shuffle_epi8(redFirst ? blue : red, turnThird);
    // outK holds bytes 16K.. of pixels 0-15 low and of pixels 16-31 high;
    // the flip of the top bit adds the 128.
    const __m256i out0 = _mm256_xor_si256(
        _mm256_blendv_epi8(_mm256_blendv_epi8(first, middle, second0), third, third0), topBit);
    const __m256i out1 = _mm256_xor_si256(
        _mm256_blendv_epi8(_mm256_blendv_epi8(first, middle, second1), third, third1), topBit);
    const __m256i out2 = _mm256_xor_si256(
        _mm256_blendv_epi8(_mm256_blendv_epi8(first, middle, second2), third, third2), topBit);
    uint8_t* dst = dstRGB + 3 * x;
    store<streaming>(dst, _mm256_permute2x128_si256(out0, out1, 0x20));
    store<streaming>(dst + 32, _mm256_permute2x128_si256(out2, out0, 0x30));
    store<streaming>(dst + 64, _mm256_permute2x128_si256(out1, out2, 0x31));
  }
}

// Converts pixels [firstPixel, blockEnd) of the row in blocks of 32 to
// 4-byte pixels whose first byte is blue, or red when redFirst.
template <bool redFirst>
void convertBlocksUYVY2X(const uint8_t* srcUYVY, uint8_t* dst, size_t firstPixel, size_t blockEnd) {
  const __m256i filler = _mm256_set1_epi8(-1);
  for (size_t x = firstPixel; x < blockEnd; x += 32) {
    const uint8_t* src = srcUYVY + 2 * x;
    // Groups of 4 pixels in the order 0 2 | 1 3 per 256 bits, so that after
    // packing each lane holds every other group and the lane-wise unpacks
    // below yield 8 consecutive pixels per store.
    __m256i rA, gA, bA, rB, gB, bB;
    convert16(_mm256_permute4x64_epi64(load(src), 0xD8), rA, gA, bA);
    convert16(_mm256_permute4x64_epi64(load(src + 32), 0xD8), rB, gB, bB);
    const __m256i r = _mm256_packus_epi16(rA, rB);
    const __m256i g = _mm256_packus_epi16(gA, gB);
    const __m256i b = _mm256_packus_epi16(bA, bB);
    const __m256i first = redFirst ? r : b;
    const __m256i third = redFirst ? b : r;
    const __m256i pairsLow = _mm256_unpacklo_epi8(first, g);
    const __m256i pairsHigh = _mm256_unpackhi_epi8(first, g);
    const __m256i restLow = _mm256_unpacklo_epi8(third, filler);
    const __m256i restHigh = _mm256_unpackhi_epi8(third, filler);
    uint8_t* out = dst + 4 * x;
    store<false>(out, _mm256_unpacklo_epi16(pairsLow, restLow));
    store<false>(out + 32, _mm256_unpackhi_epi16(pairsLow, restLow));
    store<false>(out + 64, _mm256_unpacklo_epi16(pairsHigh, restHigh));
    store<false>(out + 96, _mm256_unpackhi_epi16(pairsHigh, restHigh));
  }
}

// 4-byte pixels to 3-byte ones, the fourth byte dropped, the channels kept or turned round.
template <bool streaming, bool reversed = false>
void copyBlocksBGRX2BGR(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t firstPixel, size_t blockEnd) {
  constexpr int z = -128;
  const __m256i compact =
      broadcast128(reversed ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, z, z, z, z)
                            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z));
  // After `compact` each lane holds 12 bytes in dwords 0-2 (low) and 4-6 (high).
  const __m256i placeA = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
  const __m256i placeB = _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 1);
  const __m256i placeC = _mm256_setr_epi32(5, 6, 0, 0, 0, 1, 2, 4);
  const __m256i placeD = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6);
  for (size_t i = firstPixel; i < blockEnd; i += 32) {
    const uint8_t* src = srcBGRX + 4 * i;
    const __m256i a = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(src), compact), placeA);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(src + 32), compact), placeB);
    const __m256i c = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(src + 64), compact), placeC);
    const __m256i d = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load(src + 96), compact), placeD);
    uint8_t* dst = dstBGR + 3 * i;
    store<streaming>(dst, _mm256_blend_epi32(a, b, 0xC0));
    store<streaming>(dst + 32, _mm256_blend_epi32(b, c, 0xF0));
    store<streaming>(dst + 64, _mm256_blend_epi32(c, d, 0xFC));
  }
}

// 3-byte pixels to 4-byte ones with filler 255, the channels kept or turned round.
template <bool streaming, bool reversed = false>
void expandBlocksBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t firstPixel, size_t blockEnd) {
  constexpr int z = -128;
  const __m256i expand =
      broadcast128(reversed ? _mm_setr_epi8(2, 1, 0, z, 5, 4, 3, z, 8, 7, 6, z, 11, 10, 9, z)
                            : _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z));
  const __m256i filler = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  // Gather the 24 source bytes of 8 pixels as 12 per lane in dwords 0-2 and 4-6.
  const __m256i spreadA = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
  const __m256i spreadB = _mm256_setr_epi32(6, 7, 0, 0, 1, 2, 3, 0);
  const __m256i spreadC = _mm256_setr_epi32(4, 5, 6, 0, 7, 0, 1, 0);
  const __m256i spreadD = _mm256_setr_epi32(2, 3, 4, 0, 5, 6, 7, 0);
  for (size_t i = firstPixel; i < blockEnd; i += 32) {
    const uint8_t* src = srcBGR + 3 * i;
    const __m256i in0 = load(src);
    const __m256i in1 = load(src + 32);
    const __m256i in2 = load(src + 64);
    const __m256i a = _mm256_permutevar8x32_epi32(in0, spreadA);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(in0, in1, 0x0F), spreadB);
    const __m256i c = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(in1, in2, 0x03), spreadC);
    const __m256i d = _mm256_permutevar8x32_epi32(in2, spreadD);
    uint8_t* dst = dstBGRX + 4 * i;
    store<streaming>(dst, _mm256_or_si256(_mm256_shuffle_epi8(a, expand), filler));
    store<streaming>(dst + 32, _mm256_or_si256(_mm256_shuffle_epi8(b, expand), filler));
    store<streaming>(dst + 64, _mm256_or_si256(_mm256_shuffle_epi8(c, expand), filler));
    store<streaming>(dst + 96, _mm256_or_si256(_mm256_shuffle_epi8(d, expand), filler));
  }
}

// Scalar conversion of pixels [first, end) of a row; first is even, and end
// is even or the row's width.
void convertRangeUYVY2RGB(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t first, size_t end) {
  convertRowTailUYVY2RGB_C(srcUYVY, dstRGB, end, first);
}

void convertRangeUYVY2BGR(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t first, size_t end) {
  convertRowTailUYVY2BGR_C(srcUYVY, dstBGR, end, first);
}

template <bool redFirst>
void convertRangeUYVY2X(const uint8_t* srcUYVY, uint8_t* dst, size_t first, size_t end) {
  if (redFirst) {
    convertRowTailUYVY2RGBX_C(srcUYVY, dst, end, first);
  } else {
    convertRowTailUYVY2BGRX_C(srcUYVY, dst, end, first);
  }
}

void expandRangeRGB2BGRX(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t first, size_t end) {
  expandRowRGB2BGRX_C(srcRGB + 3 * first, dstBGRX + 4 * first, end - first);
}

void copyRangeBGRX2BGR(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t first, size_t end) {
  copyRowBGRX2BGR_C(srcBGRX + 4 * first, dstBGR + 3 * first, end - first);
}

void copyRangeBGRX2RGB(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t first, size_t end) {
  copyRowBGRX2RGB_C(srcBGRX + 4 * first, dstRGB + 3 * first, end - first);
}

void expandRangeBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t first, size_t end) {
  expandRowBGR2BGRX_C(srcBGR + 3 * first, dstBGRX + 4 * first, end - first);
}

using Blocks = void (*)(const uint8_t* src, uint8_t* dst, size_t firstPixel, size_t blockEnd);
using Range = void (*)(const uint8_t* src, uint8_t* dst, size_t first, size_t end);

// One row. Blocks of 32 pixels cover pixels [0, vectorWidth): the first
// block where it must reach the first aligned address, then blocks whose
// stores are 32-byte aligned, then a last block ending at vectorWidth. The
// first and the last overlap their neighbours and write the same bytes again,
// which keeps short rows off the slow scalar path. Stores that straddle cache
// lines cost about a tenth at 1080p. Where no offset aligns the stores (an
// odd address for the converter) the blocks store unaligned and never
// stream. The scalar row takes rows shorter than a block and the pixels past
// vectorWidth.
template <bool streaming>
void alignedRow(size_t width, size_t vectorWidth, uint8_t* dst, size_t dstPixelBytes, size_t headMultiple,
                Blocks plainBlocks, Blocks streamingBlocks, const uint8_t* src, Range scalar) {
  if (vectorWidth < 32) {
    scalar(src, dst, 0, width);
    return;
  }
  size_t head = pixelsToAlignment(dst, dstPixelBytes, headMultiple);
  const bool aligned = head != ~size_t{0} && head + 32 <= vectorWidth;
  if (!aligned) {
    head = 0;
  }
  if (head > 0) {
    plainBlocks(src, dst, 0, 32);
  }
  const size_t blockEnd = head + ((vectorWidth - head) & ~size_t{31});
  if (streaming && aligned) {
    streamingBlocks(src, dst, head, blockEnd);
    _mm_sfence();  // order the streaming stores before whatever publishes the picture
  } else {
    plainBlocks(src, dst, head, blockEnd);
  }
  if (blockEnd < vectorWidth) {
    plainBlocks(src, dst, vectorWidth - 32, vectorWidth);
  }
  if (vectorWidth < width) {
    scalar(src, dst, vectorWidth, width);
  }
}

}  // namespace

void convertRowUYVY2RGB_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  alignedRow<false>(width, width & ~size_t{1}, dstRGB, 3, 2, convertBlocksUYVY2RGB<false>,
                    convertBlocksUYVY2RGB<true>, srcUYVY, convertRangeUYVY2RGB);
}

void convertRowUYVY2RGBStreaming_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  alignedRow<true>(width, width & ~size_t{1}, dstRGB, 3, 2, convertBlocksUYVY2RGB<false>,
                   convertBlocksUYVY2RGB<true>, srcUYVY, convertRangeUYVY2RGB);
}

void convertRowUYVY2BGR_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width) {
  alignedRow<false>(width, width & ~size_t{1}, dstBGR, 3, 2, convertBlocksUYVY2RGB<false, false>,
                    convertBlocksUYVY2RGB<true, false>, srcUYVY, convertRangeUYVY2BGR);
}

void convertRowUYVY2BGRStreaming_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width) {
  alignedRow<true>(width, width & ~size_t{1}, dstBGR, 3, 2, convertBlocksUYVY2RGB<false, false>,
                   convertBlocksUYVY2RGB<true, false>, srcUYVY, convertRangeUYVY2BGR);
}

void copyRowBGRX2RGB_AVX2(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount) {
  alignedRow<false>(pixelCount, pixelCount, dstRGB, 3, 1, copyBlocksBGRX2BGR<false, true>,
                    copyBlocksBGRX2BGR<true, true>, srcBGRX, copyRangeBGRX2RGB);
}

void copyRowBGRX2RGBStreaming_AVX2(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount) {
  alignedRow<true>(pixelCount, pixelCount, dstRGB, 3, 1, copyBlocksBGRX2BGR<false, true>,
                   copyBlocksBGRX2BGR<true, true>, srcBGRX, copyRangeBGRX2RGB);
}

void copyRowBGRA2RGBA_AVX2(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount) {
  const __m256i swap = broadcast128(_mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15));
  const size_t blockEnd = pixelCount & ~size_t{7};
  for (size_t i = 0; i < blockEnd; i += 8) {
    store<false>(dstRGBA + 4 * i, _mm256_shuffle_epi8(load(srcBGRA + 4 * i), swap));
  }
  copyRowBGRA2RGBA_C(srcBGRA + 4 * blockEnd, dstRGBA + 4 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRX2BGR_AVX2(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  alignedRow<false>(pixelCount, pixelCount, dstBGR, 3, 1, copyBlocksBGRX2BGR<false>, copyBlocksBGRX2BGR<true>,
                    srcBGRX, copyRangeBGRX2BGR);
}

void copyRowBGRX2BGRStreaming_AVX2(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  alignedRow<true>(pixelCount, pixelCount, dstBGR, 3, 1, copyBlocksBGRX2BGR<false>, copyBlocksBGRX2BGR<true>,
                   srcBGRX, copyRangeBGRX2BGR);
}

void expandRowBGR2BGRX_AVX2(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  alignedRow<false>(pixelCount, pixelCount, dstBGRX, 4, 1, expandBlocksBGR2BGRX<false>,
                    expandBlocksBGR2BGRX<true>, srcBGR, expandRangeBGR2BGRX);
}

void expandRowBGR2BGRXStreaming_AVX2(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  alignedRow<true>(pixelCount, pixelCount, dstBGRX, 4, 1, expandBlocksBGR2BGRX<false>,
                   expandBlocksBGR2BGRX<true>, srcBGR, expandRangeBGR2BGRX);
}

void convertRowUYVY2BGRX_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width) {
  alignedRow<false>(width, width & ~size_t{1}, dstBGRX, 4, 2, convertBlocksUYVY2X<false>,
                    convertBlocksUYVY2X<false>, srcUYVY, convertRangeUYVY2X<false>);
}

void convertRowUYVY2RGBX_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width) {
  alignedRow<false>(width, width & ~size_t{1}, dstRGBX, 4, 2, convertBlocksUYVY2X<true>,
                    convertBlocksUYVY2X<true>, srcUYVY, convertRangeUYVY2X<true>);
}

void expandRowRGB2BGRX_AVX2(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount) {
  alignedRow<false>(pixelCount, pixelCount, dstBGRX, 4, 1, expandBlocksBGR2BGRX<false, true>,
                    expandBlocksBGR2BGRX<false, true>, srcRGB, expandRangeRGB2BGRX);
}

void reverseRowARGB2BGRA_AVX2(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount) {
  const __m256i reverse = broadcast128(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  const size_t blockEnd = pixelCount & ~size_t{7};
  for (size_t i = 0; i < blockEnd; i += 8) {
    store<false>(dstBGRA + 4 * i, _mm256_shuffle_epi8(load(srcARGB + 4 * i), reverse));
  }
  reverseRowARGB2BGRA_C(srcARGB + 4 * blockEnd, dstBGRA + 4 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRA2BGRX_AVX2(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount) {
  const __m256i filler = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  // The last pixel's fourth byte may lie outside the view: the scalar row takes that pixel.
  const size_t blockEnd = pixelCount == 0 ? 0 : (pixelCount - 1) & ~size_t{7};
  for (size_t i = 0; i < blockEnd; i += 8) {
    store<false>(dstBGRX + 4 * i, _mm256_or_si256(load(srcBGRA + 4 * i), filler));
  }
  copyRowBGRA2BGRX_C(srcBGRA + 4 * blockEnd, dstBGRX + 4 * blockEnd, pixelCount - blockEnd);
}

}  // namespace kestrel::pixel
