#include "kernels/Rows.h"

namespace pixel {

void convertRowUYVY2RGB_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width) {
  convertRowUYVY2RGB_C(srcUYVY, dstRGB, width);
}

void copyRowBGRX2BGR_SSSE3(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount) {
  copyRowBGRX2BGR_C(srcBGRX, dstBGR, pixelCount);
}

void expandRowBGR2BGRX_SSSE3(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  expandRowBGR2BGRX_C(srcBGR, dstBGRX, pixelCount);
}

}  // namespace pixel
