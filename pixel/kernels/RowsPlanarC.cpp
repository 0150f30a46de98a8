#include "kernels/RowsPlanar.h"

namespace kestrel::pixel {

namespace {
uint8_t topByte(uint16_t v) { return v >= 0xff80 ? 255 : uint8_t((v + 128) >> 8); }
}  // namespace

void gatherRowNV12ToUYVY_C(const uint8_t* srcY, const uint8_t* srcCbCr, uint8_t* dstUYVY, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    dstUYVY[2 * x] = srcCbCr[x];
    dstUYVY[2 * x + 1] = srcY[x];
  }
}

void gatherRowI420ToUYVY_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstUYVY,
                           size_t width) {
  for (size_t x = 0; x + 1 < width; x += 2) {
    dstUYVY[2 * x] = srcU[x / 2];
    dstUYVY[2 * x + 1] = srcY[x];
    dstUYVY[2 * x + 2] = srcV[x / 2];
    dstUYVY[2 * x + 3] = srcY[x + 1];
  }
}

void narrowRowP216ToUYVY_C(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstUYVY, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    dstUYVY[2 * x] = topByte(srcCbCr[x]);
    dstUYVY[2 * x + 1] = topByte(srcY[x]);
  }
}

void fillRowAlpha_C(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t width) {
  for (size_t x = 0; x < width; ++x) dstPixels[4 * x + 3] = srcAlpha[x];
}

void fillRowAlpha16_C(const uint16_t* srcAlpha, uint8_t* dstPixels, size_t width) {
  for (size_t x = 0; x < width; ++x) dstPixels[4 * x + 3] = topByte(srcAlpha[x]);
}

}  // namespace kestrel::pixel
