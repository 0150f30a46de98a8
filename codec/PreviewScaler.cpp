#include "PreviewScaler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace kestrel::codec {

void PreviewScaler::previewSize(int width, int height, int& outWidth, int& outHeight) {
  if (width <= previewWidth) {
    outWidth = width;
    outHeight = height;
    return;
  }
  outWidth = previewWidth;
  outHeight = std::max(1, int((int64_t(height) * previewWidth + width / 2) / width));
}

PreviewScaler::PreviewScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight)
    : srcWidth(srcWidth), srcHeight(srcHeight), dstWidth(dstWidth) {
  if (dstWidth < 1 || dstHeight < 1 || dstWidth > srcWidth || dstHeight > srcHeight)
    throw std::invalid_argument("a preview scaler only shrinks");
  across = taps(srcWidth, dstWidth);
  down = taps(srcHeight, dstHeight);
}

PreviewScaler::Taps PreviewScaler::taps(int srcSize, int dstSize) {
  Taps t;
  const double scale = double(srcSize) / dstSize;
  for (int i = 0; i < dstSize; ++i) {
    const double begin = i * scale, end = (i + 1) * scale;
    const int first = int(std::floor(begin));
    const int last = std::min(srcSize - 1, int(std::ceil(end)) - 1);
    t.first.push_back(uint32_t(first));
    t.offset.push_back(uint32_t(t.weight.size()));
    const size_t start = t.weight.size();
    int sum = 0;
    for (int j = first; j <= last; ++j) {
      const double cover = std::min(end, double(j + 1)) - std::max(begin, double(j));
      const int w = int(std::lround(256.0 * cover / scale));
      t.weight.push_back(uint16_t(w));
      sum += w;
    }
    // Rounding leaves the sum a few steps off 256; the heaviest tap takes them.
    auto heaviest = std::max_element(t.weight.begin() + std::ptrdiff_t(start), t.weight.end());
    *heaviest = uint16_t(*heaviest + 256 - sum);
  }
  t.offset.push_back(uint32_t(t.weight.size()));
  return t;
}

void PreviewScaler::scaleRows(const uint8_t* src, size_t srcStrideBytes, uint8_t* dst, size_t dstStrideBytes,
                              int firstRow, int endRow) const {
  std::vector<uint32_t> sums(static_cast<size_t>(dstWidth));
  for (int oy = firstRow; oy < endRow; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t k = down.offset[oy]; k < down.offset[oy + 1]; ++k) {
      const uint32_t wy = down.weight[k];
      if (wy == 0) continue;
      const uint8_t* row = src + size_t(down.first[oy] + (k - down.offset[oy])) * srcStrideBytes;
      for (int ox = 0; ox < dstWidth; ++ox) {
        const uint8_t* at = row + across.first[ox];
        uint32_t h = 0;
        for (uint32_t m = across.offset[ox]; m < across.offset[ox + 1]; ++m)
          h += across.weight[m] * at[m - across.offset[ox]];
        sums[ox] += h * wy;
      }
    }
    uint8_t* out = dst + size_t(oy) * dstStrideBytes;
    for (int ox = 0; ox < dstWidth; ++ox) out[ox] = uint8_t((sums[ox] + (1u << 15)) >> 16);
  }
}

}  // namespace kestrel::codec
