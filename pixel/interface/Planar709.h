// Whole-picture conversions between 4-byte RGB pixels (blue or red first)
// and 4:2:2 planes, BT.709 studio range, on the widest rows the processor
// supports (AVX2, SSSE3; the scalar rows elsewhere). The forward and inverse use the
// same matrix, so a picture survives the round trip within one or two steps
// of each channel. Strides are in bytes; rows may be padded. Thread-safe;
// never allocates, blocks or touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

class Planar709 {
 public:
  // `rows` rows of `width` pixels to Y (width bytes a row) and Cb, Cr
  // ((width + 1) / 2 bytes a row each).
  static void fromRGBX(const uint8_t* srcPixels, size_t srcStrideBytes, bool redFirst, uint8_t* dstY,
                       size_t yStrideBytes, uint8_t* dstU, uint8_t* dstV, size_t chromaStrideBytes,
                       size_t width, size_t rows);
  // The inverse; the fourth byte of every pixel is 255.
  static void toRGBX(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU, const uint8_t* srcV,
                     size_t chromaStrideBytes, bool redFirst, uint8_t* dstPixels, size_t dstStrideBytes,
                     size_t width, size_t rows);
};

}  // namespace kestrel::pixel
