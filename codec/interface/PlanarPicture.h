// One picture as 4:2:2 planes (Y, Cb, Cr) and, where it has one, an alpha
// plane. Luma and chroma rows are padded to whole JPEG MCUs and the planes
// hold 8 rows more than the picture, as libjpeg's raw-data mode reads and
// writes them; alpha rows are packed. Resizing keeps the allocation when the
// size does not grow, so a codec reuses one per picture size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "JpegCompressor.h"

namespace kestrel::codec {

struct PlanarPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v, alpha;

  size_t chromaWidth() const { return size_t(width + 1) / 2; }
  size_t yStride() const { return JpegCompressor::paddedLumaWidth(width); }
  size_t chromaStride() const { return JpegCompressor::paddedChromaWidth(width); }

  void resize(int newWidth, int newHeight, bool withAlpha) {
    width = newWidth;
    height = newHeight;
    const size_t rows = size_t(height) + JpegCompressor::mcuRows;
    y.resize(yStride() * rows);
    u.resize(chromaStride() * rows);
    v.resize(chromaStride() * rows);
    alpha.resize(withAlpha ? size_t(width) * size_t(height) : 0);
  }

  // Repeats the last sample of rows [firstRow, endRow) into their padding,
  // which then costs the JPEG next to nothing.
  void fillPadding(int firstRow, int endRow) {
    const size_t lumaWidth = size_t(width), chroma = chromaWidth();
    for (int r = firstRow; r < endRow; ++r) {
      uint8_t* rowY = y.data() + size_t(r) * yStride();
      for (size_t x = lumaWidth; x < yStride(); ++x) rowY[x] = rowY[lumaWidth - 1];
      for (uint8_t* rowC : {u.data() + size_t(r) * chromaStride(), v.data() + size_t(r) * chromaStride()})
        for (size_t x = chroma; x < chromaStride(); ++x) rowC[x] = rowC[chroma - 1];
    }
  }
};

}  // namespace kestrel::codec
