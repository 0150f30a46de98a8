// The alpha plane of a BGRA or RGBA picture, carried losslessly beside its
// JPEG as one zlib (deflate) stream of the plane's bytes, row after row.
// Stateless and thread-safe; never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::codec {

class AlphaPlane {
 public:
  // Byte 3 of each 4-byte pixel of `rows` rows, packed into dstAlpha.
  static void extract(const uint8_t* srcPixels, size_t srcStrideBytes, uint8_t* dstAlpha, size_t width,
                      size_t rows);
  // Writes dstAlpha's bytes into byte 3 of each pixel.
  static void apply(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t dstStrideBytes, size_t width,
                    size_t rows);

  // Appends the deflated plane to `out`. False when zlib fails.
  static bool deflate(const uint8_t* srcAlpha, size_t bytes, std::vector<uint8_t>& out);
  // Inflates exactly `dstBytes` bytes. False unless the stream is whole,
  // ends exactly at `srcBytes` and yields exactly `dstBytes` bytes.
  static bool inflate(const uint8_t* srcDeflated, size_t srcBytes, uint8_t* dstAlpha, size_t dstBytes);
};

}  // namespace kestrel::codec
