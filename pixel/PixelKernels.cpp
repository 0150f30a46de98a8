#include "PixelKernels.h"

#include <cstring>

#include "kernels/KernelDispatch.h"

namespace pixel {

namespace {

using Row = void (*)(const uint8_t* src, uint8_t* dst, size_t pixelCount);

// Rows of a view at any (also negative) distance apart into packed rows;
// firstRow is the lowest address of row 0.
void copyViewRows(Row row, const uint8_t* firstRow, ptrdiff_t rowStrideBytes, uint8_t* dst,
                  size_t dstRowBytes, uint32_t width, uint32_t height) {
  for (uint32_t i = 0; i < height; ++i) {
    row(firstRow + static_cast<ptrdiff_t>(i) * rowStrideBytes, dst + i * dstRowBytes, width);
  }
}

void convertUYVY(Row row, const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dst, uint32_t width,
                 uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t packedBytes = size_t{2} * width;
  const size_t dstRowBytes = size_t{4} * width;
  if (srcStrideBytes <= packedBytes && width % 2 == 0) {
    row(srcUYVY, dst, size_t{width} * height);  // packed pairs: one long row
    return;
  }
  const size_t srcRowBytes = srcStrideBytes > packedBytes ? srcStrideBytes : packedBytes;
  for (uint32_t i = 0; i < height; ++i) {
    row(srcUYVY + i * srcRowBytes, dst + i * dstRowBytes, width);
  }
}

}  // namespace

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

void convertUYVY2BGRX(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstBGRX, uint32_t width,
                      uint32_t height) {
  convertUYVY(activeRows().convertRowUYVY2BGRX, srcUYVY, srcStrideBytes, dstBGRX, width, height);
}

void convertUYVY2RGBX(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGBX, uint32_t width,
                      uint32_t height) {
  convertUYVY(activeRows().convertRowUYVY2RGBX, srcUYVY, srcStrideBytes, dstRGBX, width, height);
}

void copyStridedView(const uint8_t* src, ptrdiff_t rowStrideBytes, ptrdiff_t pixelStrideBytes,
                     ptrdiff_t channelStrideBytes, uint32_t channels, uint8_t* dst, uint32_t width,
                     uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  for (uint32_t i = 0; i < height; ++i) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(i) * rowStrideBytes;
    for (uint32_t j = 0; j < width; ++j, dst += 4) {
      const uint8_t* pixel = row + static_cast<ptrdiff_t>(j) * pixelStrideBytes;
      dst[0] = pixel[0];
      dst[1] = pixel[channelStrideBytes];
      dst[2] = pixel[2 * channelStrideBytes];
      dst[3] = channels == 4 ? pixel[3 * channelStrideBytes] : 255;
    }
  }
}

void copyReversedChannels(const uint8_t* src, ptrdiff_t rowStrideBytes, uint32_t channels, uint8_t* dst,
                          uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const RowSet& rows = activeRows();
  // The view's channel 0 is the last byte of each pixel in memory.
  const ptrdiff_t lastChannel = static_cast<ptrdiff_t>(channels) - 1;
  copyViewRows(channels == 4 ? rows.reverseRowARGB2BGRA : rows.expandRowRGB2BGRX, src - lastChannel,
               rowStrideBytes, dst, size_t{4} * width, width, height);
}

void copyBGRA2BGRX(const uint8_t* srcBGRA, ptrdiff_t rowStrideBytes, uint8_t* dstBGRX, uint32_t width,
                   uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  copyViewRows(activeRows().copyRowBGRA2BGRX, srcBGRA, rowStrideBytes, dstBGRX, size_t{4} * width, width,
               height);
}

}  // namespace pixel
