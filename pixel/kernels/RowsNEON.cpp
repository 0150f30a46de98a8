// NEON rows, built on arm64 only, where NEON is always present. The
// structured loads and stores split and join the interleaved channels, so
// each row is a plain loop over planes.
#include <arm_neon.h>

#include "kernels/Bt601.h"
#include "kernels/Rows.h"

namespace kestrel::pixel {

namespace {

// The chroma sum s of each colour is split as s = 256 * a + b with
// 0 <= b < 256, so that the 32-bit (lumaGain * C + s + rounding) >> 8 becomes
// C + a + ((low(lumaGain) * C + rounding + b) >> 8): every term fits in int16
// and the result, before the saturating narrow clips it, equals the scalar
// row's bit for bit.
static_assert(bt601::high(bt601::lumaGain) == 1, "C is added once");

struct ChromaTerm {
  int16x8_t a;
  int16x8_t b;
};

inline ChromaTerm split(int32x4_t low, int32x4_t high) {
  const int32x4_t mask = vdupq_n_s32(255);
  return {vcombine_s16(vmovn_s32(vshrq_n_s32(low, 8)), vmovn_s32(vshrq_n_s32(high, 8))),
          vcombine_s16(vmovn_s32(vandq_s32(low, mask)), vmovn_s32(vandq_s32(high, mask)))};
}

inline uint8x8_t applyLuma(int16x8_t c, int16x8_t q, ChromaTerm term) {
  return vqmovun_s16(vaddq_s16(vaddq_s16(c, term.a), vshrq_n_s16(vaddq_s16(q, term.b), bt601::shift)));
}

inline int16x8_t minus(uint8x8_t value, uint8_t offset) {
  return vreinterpretq_s16_u16(vsubl_u8(value, vdup_n_u8(offset)));
}

// 8 groups (16 pixels) to R, G, B, one byte per pixel in pixel order.
inline uint8x16x3_t convert8Groups(uint8x8_t u, uint8x8_t y0, uint8x8_t v, uint8x8_t y1) {
  using namespace bt601;
  const int16x8_t d = minus(u, chromaZero);
  const int16x8_t e = minus(v, chromaZero);
  const int16x4_t dLow = vget_low_s16(d), dHigh = vget_high_s16(d);
  const int16x4_t eLow = vget_low_s16(e), eHigh = vget_high_s16(e);
  const ChromaTerm red = split(vmull_n_s16(eLow, redFromV), vmull_n_s16(eHigh, redFromV));
  const ChromaTerm green = split(vmlal_n_s16(vmull_n_s16(dLow, greenFromU), eLow, greenFromV),
                                 vmlal_n_s16(vmull_n_s16(dHigh, greenFromU), eHigh, greenFromV));
  const ChromaTerm blue = split(vmull_n_s16(dLow, blueFromU), vmull_n_s16(dHigh, blueFromU));

  const int16x8_t c0 = minus(y0, lumaBlack);
  const int16x8_t c1 = minus(y1, lumaBlack);
  const int16x8_t q0 = vmlaq_n_s16(vdupq_n_s16(rounding), c0, low(lumaGain));
  const int16x8_t q1 = vmlaq_n_s16(vdupq_n_s16(rounding), c1, low(lumaGain));

  // Left pixels (Y0) and right pixels (Y1) zipped back into pixel order.
  const uint8x8x2_t r = vzip_u8(applyLuma(c0, q0, red), applyLuma(c1, q1, red));
  const uint8x8x2_t g = vzip_u8(applyLuma(c0, q0, green), applyLuma(c1, q1, green));
  const uint8x8x2_t b = vzip_u8(applyLuma(c0, q0, blue), applyLuma(c1, q1, blue));
  uint8x16x3_t rgb;
  rgb.val[0] = vcombine_u8(r.val[0], r.val[1]);
  rgb.val[1] = vcombine_u8(g.val[0], g.val[1]);
  rgb.val[2] = vcombine_u8(b.val[0], b.val[1]);
  return rgb;
}

// Output layouts of a converted block of 16 pixels.
enum class Out { RGB, BGR, BGRX, RGBX };

template <Out out>
inline void storeBlock(const uint8x16x3_t& rgb, uint8_t* dst) {
  if (out == Out::RGB) {
    vst3q_u8(dst, rgb);
    return;
  }
  if (out == Out::BGR) {
    uint8x16x3_t bgr;
    bgr.val[0] = rgb.val[2];
    bgr.val[1] = rgb.val[1];
    bgr.val[2] = rgb.val[0];
    vst3q_u8(dst, bgr);
    return;
  }
  uint8x16x4_t pixels;
  pixels.val[0] = out == Out::BGRX ? rgb.val[2] : rgb.val[0];
  pixels.val[1] = rgb.val[1];
  pixels.val[2] = out == Out::BGRX ? rgb.val[0] : rgb.val[2];
  pixels.val[3] = vdupq_n_u8(255);
  vst4q_u8(dst, pixels);
}

template <Out out>
void convertRow(const uint8_t* srcUYVY, uint8_t* dst, size_t width) {
  constexpr size_t pixelBytes = out == Out::RGB || out == Out::BGR ? 3 : 4;
  const size_t blockEnd = width & ~size_t{31};
  for (size_t x = 0; x < blockEnd; x += 32) {
    const uint8x16x4_t uyvy = vld4q_u8(srcUYVY + 2 * x);  // U, Y0, V, Y1 of 16 groups
    storeBlock<out>(convert8Groups(vget_low_u8(uyvy.val[0]), vget_low_u8(uyvy.val[1]),
                                   vget_low_u8(uyvy.val[2]), vget_low_u8(uyvy.val[3])),
                    dst + pixelBytes * x);
    storeBlock<out>(convert8Groups(vget_high_u8(uyvy.val[0]), vget_high_u8(uyvy.val[1]),
                                   vget_high_u8(uyvy.val[2]), vget_high_u8(uyvy.val[3])),
                    dst + pixelBytes * (x + 16));
  }
  if (out == Out::RGB) {
    convertRowTailUYVY2RGB_C(srcUYVY, dst, width, blockEnd);
  } else if (out == Out::BGR) {
    convertRowTailUYVY2BGR_C(srcUYVY, dst, width, blockEnd);
  } else if (out == Out::BGRX) {
    convertRowTailUYVY2BGRX_C(srcUYVY, dst, width, blockEnd);
  } else {
    convertRowTailUYVY2RGBX_C(srcUYVY, dst, width, blockEnd);
  }
}

template <bool reversed>
void expandRow3To4(const uint8_t* src3, uint8_t* dst4, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8x16x3_t in = vld3q_u8(src3 + 3 * i);
    uint8x16x4_t pixels;
    pixels.val[0] = in.val[reversed ? 2 : 0];
    pixels.val[1] = in.val[1];
    pixels.val[2] = in.val[reversed ? 0 : 2];
    pixels.val[3] = vdupq_n_u8(255);
    vst4q_u8(dst4 + 4 * i, pixels);
  }
  if (reversed) {
    expandRowRGB2BGRX_C(src3 + 3 * blockEnd, dst4 + 4 * blockEnd, pixelCount - blockEnd);
  } else {
    expandRowBGR2BGRX_C(src3 + 3 * blockEnd, dst4 + 4 * blockEnd, pixelCount - blockEnd);
  }
}

}  // namespace

void convertRowUYVY2RGB_NEON(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  convertRow<Out::RGB>(srcUYVY, dstRGB, width);
}

void convertRowUYVY2BGR_NEON(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width) {
  convertRow<Out::BGR>(srcUYVY, dstBGR, width);
}

void convertRowUYVY2BGRX_NEON(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width) {
  convertRow<Out::BGRX>(srcUYVY, dstBGRX, width);
}

void convertRowUYVY2RGBX_NEON(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width) {
  convertRow<Out::RGBX>(srcUYVY, dstRGBX, width);
}

void copyRowBGRX2BGR_NEON(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8x16x4_t bgrx = vld4q_u8(srcBGRX + 4 * i);
    uint8x16x3_t bgr;
    bgr.val[0] = bgrx.val[0];
    bgr.val[1] = bgrx.val[1];
    bgr.val[2] = bgrx.val[2];
    vst3q_u8(dstBGR + 3 * i, bgr);
  }
  copyRowBGRX2BGR_C(srcBGRX + 4 * blockEnd, dstBGR + 3 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRX2RGB_NEON(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8x16x4_t bgrx = vld4q_u8(srcBGRX + 4 * i);
    uint8x16x3_t rgb;
    rgb.val[0] = bgrx.val[2];
    rgb.val[1] = bgrx.val[1];
    rgb.val[2] = bgrx.val[0];
    vst3q_u8(dstRGB + 3 * i, rgb);
  }
  copyRowBGRX2RGB_C(srcBGRX + 4 * blockEnd, dstRGB + 3 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRA2RGBA_NEON(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    uint8x16x4_t pixels = vld4q_u8(srcBGRA + 4 * i);
    const uint8x16_t blue = pixels.val[0];
    pixels.val[0] = pixels.val[2];
    pixels.val[2] = blue;
    vst4q_u8(dstRGBA + 4 * i, pixels);
  }
  copyRowBGRA2RGBA_C(srcBGRA + 4 * blockEnd, dstRGBA + 4 * blockEnd, pixelCount - blockEnd);
}

void expandRowBGR2BGRX_NEON(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  expandRow3To4<false>(srcBGR, dstBGRX, pixelCount);
}

void expandRowRGB2BGRX_NEON(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount) {
  expandRow3To4<true>(srcRGB, dstBGRX, pixelCount);
}

void reverseRowARGB2BGRA_NEON(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{3};
  for (size_t i = 0; i < blockEnd; i += 4) {
    vst1q_u8(dstBGRA + 4 * i, vrev32q_u8(vld1q_u8(srcARGB + 4 * i)));
  }
  reverseRowARGB2BGRA_C(srcARGB + 4 * blockEnd, dstBGRA + 4 * blockEnd, pixelCount - blockEnd);
}

void copyRowBGRA2BGRX_NEON(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount) {
  const uint8x16_t filler = vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u));
  // The last pixel's fourth byte may lie outside the view: the scalar row takes that pixel.
  const size_t blockEnd = pixelCount == 0 ? 0 : (pixelCount - 1) & ~size_t{3};
  for (size_t i = 0; i < blockEnd; i += 4) {
    vst1q_u8(dstBGRX + 4 * i, vorrq_u8(vld1q_u8(srcBGRA + 4 * i), filler));
  }
  copyRowBGRA2BGRX_C(srcBGRA + 4 * blockEnd, dstBGRX + 4 * blockEnd, pixelCount - blockEnd);
}

}  // namespace kestrel::pixel
