#include "PixelKernels.h"

#include <cstring>

#include "kernels/KernelDispatch.h"

namespace kestrel::pixel {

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

// UYVY rows into packed rows of `dstPixelBytes`, the whole picture as one
// long row when the source rows are packed pairs.
void convertUYVY(Row row, const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dst, size_t dstPixelBytes,
                 uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t packedBytes = size_t{2} * width;
  const size_t dstRowBytes = dstPixelBytes * width;
  if (srcStrideBytes <= packedBytes && width % 2 == 0) {
    row(srcUYVY, dst, size_t{width} * height);
    return;
  }
  const size_t srcRowBytes = srcStrideBytes > packedBytes ? srcStrideBytes : packedBytes;
  for (uint32_t i = 0; i < height; ++i) {
    row(srcUYVY + i * srcRowBytes, dst + i * dstRowBytes, width);
  }
}

// Pictures with this much output are written with streaming stores.
Row forOutput(size_t outputBytes, Row plain, Row streaming) {
  return outputBytes >= streamingOutputBytes ? streaming : plain;
}

// Packed rows of `dstPixelBytes` from rows of `srcPixelBytes`, the whole
// picture as one long row when the source rows are packed.
void copyRows(Row row, const uint8_t* src, uint32_t srcStrideBytes, size_t srcPixelBytes, uint8_t* dst,
              size_t dstPixelBytes, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t dstRowBytes = dstPixelBytes * width;
  if (srcStrideBytes <= srcPixelBytes * width) {
    row(src, dst, size_t{width} * height);
    return;
  }
  for (uint32_t i = 0; i < height; ++i) {
    row(src + i * size_t{srcStrideBytes}, dst + i * dstRowBytes, width);
  }
}

}  // namespace

void copyBGRX2BGR(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                  uint32_t height) {
  const RowSet& rows = activeRows();
  copyRows(forOutput(size_t{3} * width * height, rows.copyRowBGRX2BGR, rows.copyRowBGRX2BGRStreaming),
           srcBGRX, srcStrideBytes, 4, dstBGR, 3, width, height);
}

void copyBGRX2RGB(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                  uint32_t height) {
  const RowSet& rows = activeRows();
  copyRows(forOutput(size_t{3} * width * height, rows.copyRowBGRX2RGB, rows.copyRowBGRX2RGBStreaming),
           srcBGRX, srcStrideBytes, 4, dstRGB, 3, width, height);
}

void copyBGRA2RGBA(const uint8_t* srcBGRA, uint32_t srcStrideBytes, uint8_t* dstRGBA, uint32_t width,
                   uint32_t height) {
  copyRows(activeRows().copyRowBGRA2RGBA, srcBGRA, srcStrideBytes, 4, dstRGBA, 4, width, height);
}

void convertUYVY2BGR(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                     uint32_t height) {
  const RowSet& rows = activeRows();
  convertUYVY(
      forOutput(size_t{3} * width * height, rows.convertRowUYVY2BGR, rows.convertRowUYVY2BGRStreaming),
      srcUYVY, srcStrideBytes, dstBGR, 3, width, height);
}

void convertUYVY2RGB(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                     uint32_t height) {
  const RowSet& rows = activeRows();
  convertUYVY(
      forOutput(size_t{3} * width * height, rows.convertRowUYVY2RGB, rows.convertRowUYVY2RGBStreaming),
      srcUYVY, srcStrideBytes, dstRGB, 3, width, height);
}

void expandBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount) {
  if (pixelCount == 0) {
    return;
  }
  const RowSet& rows = activeRows();
  forOutput(4 * pixelCount, rows.expandRowBGR2BGRX, rows.expandRowBGR2BGRXStreaming)(srcBGR, dstBGRX,
                                                                                     pixelCount);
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
  convertUYVY(activeRows().convertRowUYVY2BGRX, srcUYVY, srcStrideBytes, dstBGRX, 4, width, height);
}

void convertUYVY2RGBX(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGBX, uint32_t width,
                      uint32_t height) {
  convertUYVY(activeRows().convertRowUYVY2RGBX, srcUYVY, srcStrideBytes, dstRGBX, 4, width, height);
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

}  // namespace kestrel::pixel
