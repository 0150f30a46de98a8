#include "PixelKernels.h"

#include <cstring>

#include "kernels/KernelDispatch.h"

namespace pixel {

void copyBGRX2BGR(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                  uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t packedBytes = size_t{4} * width;
  const size_t dstRowBytes = size_t{3} * width;
  const RowSet& rows = activeRows();
  const auto copyRow =
      dstRowBytes * height >= streamingOutputBytes ? rows.copyRowBGRX2BGRStreaming : rows.copyRowBGRX2BGR;
  if (srcStrideBytes <= packedBytes) {
    copyRow(srcBGRX, dstBGR, size_t{width} * height);
    return;
  }
  for (uint32_t row = 0; row < height; ++row) {
    copyRow(srcBGRX + row * size_t{srcStrideBytes}, dstBGR + row * dstRowBytes, width);
  }
}

void expandBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  if (pixelCount == 0) {
    return;
  }
  const RowSet& rows = activeRows();
  (4 * pixelCount >= streamingOutputBytes ? rows.expandRowBGR2BGRXStreaming : rows.expandRowBGR2BGRX)(
      srcBGR, dstBGRX, pixelCount);
}

void copyBGRA(const uint8_t* srcBGRA, uint32_t srcStrideBytes, uint8_t* dstBGRA, uint32_t width,
              uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t rowBytes = size_t{4} * width;
  if (srcStrideBytes <= rowBytes) {
    std::memcpy(dstBGRA, srcBGRA, rowBytes * height);
    return;
  }
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(dstBGRA + row * rowBytes, srcBGRA + row * size_t{srcStrideBytes}, rowBytes);
  }
}

}  // namespace pixel
