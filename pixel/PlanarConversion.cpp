#include "PlanarConversion.h"

#include <algorithm>

#include "kernels/KernelDispatch.h"

namespace kestrel::pixel {

namespace {

// Pixels per chunk of a row: a UYVY chunk fits on the stack.
constexpr size_t chunkPixels = 2048;

// UYVY of pixels [x, x + count) of row `row`, into `dst`.
void uyvyChunk(const RowSet& rows, const PlanarConversion::Source& s, size_t row, size_t x, size_t count,
               uint8_t* dst) {
  using Chroma = PlanarConversion::Chroma;
  const uint8_t* y = s.y + row * s.yStrideBytes;
  switch (s.chroma) {
    case Chroma::uyvy:
      std::copy(y + 2 * x, y + 2 * (x + count), dst);
      return;
    case Chroma::nv12:
      rows.gatherRowNV12ToUYVY(y + x, s.cb + row / 2 * s.chromaStrideBytes + x, dst, count);
      return;
    case Chroma::i420: {
      const size_t at = row / 2 * s.chromaStrideBytes + x / 2;
      rows.gatherRowI420ToUYVY(y + x, s.cb + at, s.cr + at, dst, count);
      return;
    }
    case Chroma::p216:
      rows.narrowRowP216ToUYVY(reinterpret_cast<const uint16_t*>(y) + x,
                               reinterpret_cast<const uint16_t*>(s.cb + row * s.chromaStrideBytes) + x, dst,
                               count);
      return;
  }
}

}  // namespace

void PlanarConversion::toUYVY(const Source& s, uint8_t* dstUYVY) {
  const RowSet& rows = activeRows();
  const size_t width = s.width;
  for (size_t row = 0; row < s.height; ++row) uyvyChunk(rows, s, row, 0, width, dstUYVY + row * 2 * width);
}

void PlanarConversion::toPixels(const Source& s, bool redFirst, uint8_t* dstPixels) {
  const RowSet& rows = activeRows();
  const RowSet::ConvertRow convert = redFirst ? rows.convertRowUYVY2RGBX : rows.convertRowUYVY2BGRX;
  const size_t width = s.width;
  uint8_t uyvy[2 * chunkPixels];
  for (size_t row = 0; row < s.height; ++row) {
    uint8_t* dstRow = dstPixels + row * 4 * width;
    for (size_t x = 0; x < width; x += chunkPixels) {
      const size_t count = std::min(chunkPixels, width - x);
      if (s.chroma == Chroma::uyvy) {
        convert(s.y + row * s.yStrideBytes + 2 * x, dstRow + 4 * x, count);
      } else {
        uyvyChunk(rows, s, row, x, count, uyvy);
        convert(uyvy, dstRow + 4 * x, count);
      }
      if (!s.alpha) continue;
      const uint8_t* alphaRow = s.alpha + row * s.alphaStrideBytes;
      if (s.alpha16)
        rows.fillRowAlpha16(reinterpret_cast<const uint16_t*>(alphaRow) + x, dstRow + 4 * x, count);
      else
        rows.fillRowAlpha(alphaRow + x, dstRow + 4 * x, count);
    }
  }
}

}  // namespace kestrel::pixel
