#include "Converter.h"

#include "kernels/KernelDispatch.h"

void Converter::convertUYVY2RGB(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                                uint32_t stride) {
  if (width == 0 || height == 0) {
    return;
  }
  const size_t packedBytes = size_t{2} * width;
  const size_t dstRowBytes = size_t{3} * width;
  const pixel::RowSet& rows = pixel::activeRows();
  const auto convertRow = dstRowBytes * height >= pixel::streamingOutputBytes
                              ? rows.convertRowUYVY2RGBStreaming
                              : rows.convertRowUYVY2RGB;
  if (stride <= packedBytes && width % 2 == 0) {
    // Packed pairs: the whole picture is one long row.
    convertRow(src, dst, size_t{width} * height);
    return;
  }
  const size_t srcRowBytes = stride > packedBytes ? stride : packedBytes;
  for (uint32_t row = 0; row < height; ++row) {
    convertRow(src + row * srcRowBytes, dst + row * dstRowBytes, width);
  }
}
