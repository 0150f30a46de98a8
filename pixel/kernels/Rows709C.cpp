#include "kernels/Rows709.h"

namespace kestrel::pixel {

namespace {

using namespace bt709;

inline uint8_t clip(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

template <int R, int B>
void toPlanes(const uint8_t* src, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width) {
  for (size_t x = 0; x < width; x += 2) {
    const uint8_t* p = src + 4 * x;
    // An odd last pixel stands for both of its pair.
    const uint8_t* q = x + 1 < width ? p + 4 : p;
    dstY[x] = uint8_t((yR * p[R] + yG * p[1] + yB * p[B] + yOffset) >> 15);
    if (x + 1 < width) dstY[x + 1] = uint8_t((yR * q[R] + yG * q[1] + yB * q[B] + yOffset) >> 15);
    const int32_t r = p[R] + q[R], g = p[1] + q[1], b = p[B] + q[B];
    dstU[x / 2] = uint8_t((uR * r + uG * g + uB * b + cOffset) >> 16);
    dstV[x / 2] = uint8_t((vR * r + vG * g + vB * b + cOffset) >> 16);
  }
}

// >> on a negative int32 is an arithmetic shift (floor) on every compiler
// this builds with, as the vector rows' srai.
template <int R, int B>
void fromPlanes(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dst, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    const int32_t y = c * (srcY[x] - 16) + round;
    const int32_t d = srcU[x / 2] - 128;
    const int32_t e = srcV[x / 2] - 128;
    uint8_t* p = dst + 4 * x;
    p[R] = clip((y + rE * e) >> 13);
    p[1] = clip((y + gD * d + gE * e) >> 13);
    p[B] = clip((y + bD * d) >> 13);
    p[3] = 255;
  }
}

}  // namespace

void convertRowBGRX2I422_C(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                           size_t width) {
  toPlanes<2, 0>(srcBGRX, dstY, dstU, dstV, width);
}

void convertRowRGBX2I422_C(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                           size_t width) {
  toPlanes<0, 2>(srcRGBX, dstY, dstU, dstV, width);
}

void convertRowI4222BGRX_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstBGRX,
                           size_t width) {
  fromPlanes<2, 0>(srcY, srcU, srcV, dstBGRX, width);
}

void convertRowI4222RGBX_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstRGBX,
                           size_t width) {
  fromPlanes<0, 2>(srcY, srcU, srcV, dstRGBX, width);
}

}  // namespace kestrel::pixel
