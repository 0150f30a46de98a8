// NEON rows, built on arm64 only, where NEON is always present. The
// structured loads and stores split and join the interleaved channels, so
// each row is a plain loop over planes.
#include <arm_neon.h>

#include "kernels/Rows.h"

namespace pixel {

namespace {

// The chroma sum s of each colour is split as s = 256 * a + b with
// 0 <= b < 256, so that the 32-bit (298 * C + s + 128) >> 8 becomes
// C + a + ((42 * C + 128 + b) >> 8): every term fits in int16 and the result,
// before the saturating narrow clips it, equals the scalar row's bit for bit.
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
  return vqmovun_s16(vaddq_s16(vaddq_s16(c, term.a), vshrq_n_s16(vaddq_s16(q, term.b), 8)));
}

inline int16x8_t minus(uint8x8_t value, uint8_t offset) {
  return vreinterpretq_s16_u16(vsubl_u8(value, vdup_n_u8(offset)));
}

// 8 groups (16 pixels) to 48 bytes of RGB.
inline void convert8Groups(uint8x8_t u, uint8x8_t y0, uint8x8_t v, uint8x8_t y1, uint8_t* dstRGB) {
  const int16x8_t d = minus(u, 128);
  const int16x8_t e = minus(v, 128);
  const int16x4_t dLow = vget_low_s16(d), dHigh = vget_high_s16(d);
  const int16x4_t eLow = vget_low_s16(e), eHigh = vget_high_s16(e);
  const ChromaTerm red = split(vmull_n_s16(eLow, 409), vmull_n_s16(eHigh, 409));
  const ChromaTerm green = split(vmlal_n_s16(vmull_n_s16(dLow, -100), eLow, -208),
                                 vmlal_n_s16(vmull_n_s16(dHigh, -100), eHigh, -208));
  const ChromaTerm blue = split(vmull_n_s16(dLow, 516), vmull_n_s16(dHigh, 516));

  const int16x8_t c0 = minus(y0, 16);
  const int16x8_t c1 = minus(y1, 16);
  const int16x8_t q0 = vmlaq_n_s16(vdupq_n_s16(128), c0, 42);
  const int16x8_t q1 = vmlaq_n_s16(vdupq_n_s16(128), c1, 42);

  // Left pixels (Y0) and right pixels (Y1) zipped back into pixel order.
  const uint8x8x2_t r = vzip_u8(applyLuma(c0, q0, red), applyLuma(c1, q1, red));
  const uint8x8x2_t g = vzip_u8(applyLuma(c0, q0, green), applyLuma(c1, q1, green));
  const uint8x8x2_t b = vzip_u8(applyLuma(c0, q0, blue), applyLuma(c1, q1, blue));
  uint8x16x3_t rgb;
  rgb.val[0] = vcombine_u8(r.val[0], r.val[1]);
  rgb.val[1] = vcombine_u8(g.val[0], g.val[1]);
  rgb.val[2] = vcombine_u8(b.val[0], b.val[1]);
  vst3q_u8(dstRGB, rgb);
}

}  // namespace

void convertRowUYVY2RGB_NEON(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  const size_t blockEnd = width & ~size_t{31};
  for (size_t x = 0; x < blockEnd; x += 32) {
    const uint8x16x4_t uyvy = vld4q_u8(srcUYVY + 2 * x);  // U, Y0, V, Y1 of 16 groups
    convert8Groups(vget_low_u8(uyvy.val[0]), vget_low_u8(uyvy.val[1]), vget_low_u8(uyvy.val[2]),
                   vget_low_u8(uyvy.val[3]), dstRGB + 3 * x);
    convert8Groups(vget_high_u8(uyvy.val[0]), vget_high_u8(uyvy.val[1]), vget_high_u8(uyvy.val[2]),
                   vget_high_u8(uyvy.val[3]), dstRGB + 3 * x + 48);
  }
  convertRowTailUYVY2RGB_C(srcUYVY, dstRGB, width, blockEnd);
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

void expandRowBGR2BGRX_NEON(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  const size_t blockEnd = pixelCount & ~size_t{15};
  for (size_t i = 0; i < blockEnd; i += 16) {
    const uint8x16x3_t bgr = vld3q_u8(srcBGR + 3 * i);
    uint8x16x4_t bgrx;
    bgrx.val[0] = bgr.val[0];
    bgrx.val[1] = bgr.val[1];
    bgrx.val[2] = bgr.val[2];
    bgrx.val[3] = vdupq_n_u8(255);
    vst4q_u8(dstBGRX + 4 * i, bgrx);
  }
  expandRowBGR2BGRX_C(srcBGR + 3 * blockEnd, dstBGRX + 4 * blockEnd, pixelCount - blockEnd);
}

}  // namespace pixel
