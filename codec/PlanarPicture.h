// One picture as 4:2:2 planes (Y, Cb, Cr) and, where it has one, an alpha
// plane. Luma rows are padded to an even width, as libjpeg-turbo reads and
// writes them; chroma and alpha rows are packed. Owns its memory; resizing keeps the allocation
// when the size does not grow, so a codec reuses one per picture size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

struct PlanarPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v, alpha;

  size_t chromaWidth() const { return size_t(width + 1) / 2; }
  size_t yStride() const { return 2 * chromaWidth(); }

  void resize(int newWidth, int newHeight, bool withAlpha) {
    width = newWidth;
    height = newHeight;
    y.resize(yStride() * size_t(height));
    u.resize(chromaWidth() * size_t(height));
    v.resize(chromaWidth() * size_t(height));
    alpha.resize(withAlpha ? size_t(width) * size_t(height) : 0);
  }
};

}  // namespace codec
