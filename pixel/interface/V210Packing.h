// 10-bit 4:2:2 in V210 (six pixels to sixteen bytes: four little-endian
// 32-bit words of three 10-bit samples each, in the order Cb Y Cr Y) to and
// from P216's planes (16-bit Y; 16-bit Cb Cr interleaved). A 10-bit sample
// goes to the top of 16 bits; back it is rounded to 10 bits. Widths are
// even; the unused samples of a row's last V210 block are written 0.
// Thread-safe; never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

class V210Packing {
 public:
  // Bytes of a V210 row of whole 48-pixel blocks, as V210 rows are usually laid out.
  static size_t blockRowBytes(size_t width) { return (width + 47) / 48 * 128; }
  // Bytes of V210 that `width` pixels use, in whole six-pixel groups.
  static size_t usedRowBytes(size_t width) { return (width + 5) / 6 * 16; }

  static void rowToP216(const uint8_t* srcV210, uint16_t* dstY, uint16_t* dstCbCr, size_t width);
  static void rowFromP216(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstV210, size_t width);
};

}  // namespace kestrel::pixel
