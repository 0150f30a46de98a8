#include "kernels/Rows.h"

namespace pixel {

namespace {

inline uint8_t clip(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// BT.601 studio range to full range. >> on a negative int32 is an arithmetic
// shift (floor) on every compiler this builds with; C++20 makes it the rule.
inline void convertPixel(int32_t y, int32_t redTerm, int32_t greenTerm, int32_t blueTerm, uint8_t* dstRGB) {
  const int32_t c = 298 * (y - 16) + 128;
  dstRGB[0] = clip((c + redTerm) >> 8);
  dstRGB[1] = clip((c + greenTerm) >> 8);
  dstRGB[2] = clip((c + blueTerm) >> 8);
}

inline void convertWithChroma(int32_t y, int32_t u, int32_t v, uint8_t* dstRGB) {
  const int32_t d = u - 128;
  const int32_t e = v - 128;
  convertPixel(y, 409 * e, -100 * d - 208 * e, 516 * d, dstRGB);
}

}  // namespace

void convertRowTailUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width, size_t firstPixel) {
  const size_t pairEnd = width & ~size_t{1};
  for (size_t x = firstPixel; x < pairEnd; x += 2) {
    const uint8_t* group = srcUYVY + 2 * x;
    const int32_t d = group[0] - 128;
    const int32_t e = group[2] - 128;
    const int32_t redTerm = 409 * e;
    const int32_t greenTerm = -100 * d - 208 * e;
    const int32_t blueTerm = 516 * d;
    convertPixel(group[1], redTerm, greenTerm, blueTerm, dstRGB + 3 * x);
    convertPixel(group[3], redTerm, greenTerm, blueTerm, dstRGB + 3 * x + 3);
  }
  if ((width & 1) != 0 && firstPixel < width) {
    const uint8_t* last = srcUYVY + 2 * pairEnd;  // U, Y of the unpaired pixel
    if (pairEnd >= 2) {
      const uint8_t* group = last - 4;
      convertWithChroma(last[1], group[0], group[2], dstRGB + 3 * pairEnd);
    } else {
      convertWithChroma(last[1], last[0], 128, dstRGB + 3 * pairEnd);
    }
  }
}

void convertRowUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  convertRowTailUYVY2RGB_C(srcUYVY, dstRGB, width, 0);
}

void copyRowBGRX2BGR_C(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGR[3 * i + 0] = srcBGRX[4 * i + 0];
    dstBGR[3 * i + 1] = srcBGRX[4 * i + 1];
    dstBGR[3 * i + 2] = srcBGRX[4 * i + 2];
  }
}

void expandRowBGR2BGRX_C(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    dstBGRX[4 * i + 0] = srcBGR[3 * i + 0];
    dstBGRX[4 * i + 1] = srcBGR[3 * i + 1];
    dstBGRX[4 * i + 2] = srcBGR[3 * i + 2];
    dstBGRX[4 * i + 3] = 255;
  }
}

}  // namespace pixel
