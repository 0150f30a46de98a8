#include "V210Packing.h"

#include <cstring>

namespace kestrel::pixel {

namespace {
// The k-th sample of a row in the order Cb Y Cr Y: luma at odd k, chroma
// (Cb, Cr alternating, as P216 interleaves them) at even k.
template <typename Sample>
Sample& sampleOf(Sample* y, Sample* cbCr, size_t k) {
  return (k & 1) ? y[k / 2] : cbCr[k / 2];
}
}  // namespace

void V210Packing::rowToP216(const uint8_t* srcV210, uint16_t* dstY, uint16_t* dstCbCr, size_t width) {
  for (size_t k = 0; k < 2 * width; ++k) {
    const size_t group = k / 12, within = k % 12;
    const uint8_t* at = srcV210 + 16 * group + 4 * (within / 3);
    const uint32_t word =
        uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
    sampleOf(dstY, dstCbCr, k) = uint16_t(((word >> (10 * (within % 3))) & 0x3ff) << 6);
  }
}

void V210Packing::rowFromP216(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstV210, size_t width) {
  const size_t bytes = usedRowBytes(width);
  std::memset(dstV210, 0, bytes);
  for (size_t k = 0; k < 2 * width; ++k) {
    const size_t group = k / 12, within = k % 12;
    const uint32_t rounded = (uint32_t(sampleOf(srcY, srcCbCr, k)) + 32) >> 6;
    const uint32_t value = (rounded > 0x3ff ? 0x3ff : rounded) << (10 * (within % 3));
    uint8_t* word = dstV210 + 16 * group + 4 * (within / 3);
    for (int b = 0; b < 4; ++b) word[b] = uint8_t(word[b] | (value >> (8 * b)));
  }
}

}  // namespace kestrel::pixel
