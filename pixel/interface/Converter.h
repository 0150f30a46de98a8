// UYVY (4:2:2, studio range) to packed RGB, BT.601 in 8-bit integers.
#pragma once

#include <cstdint>

class Converter {
 public:
  // Writes 3 * width * height bytes to dst, red first. Rows of src lie
  // `stride` bytes apart when stride > 2 * width, packed otherwise. An odd
  // last pixel takes the chroma of the last complete group. Thread-safe.
  static void convertUYVY2RGB(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                              uint32_t stride);
};
