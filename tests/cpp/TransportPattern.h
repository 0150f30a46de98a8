// Deterministic picture bytes for the transport tests: every byte depends on
// the frame number, the row and the column, so a frame that mixes two sends,
// loses a row or shifts one shows at the first wrong byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "NDIlib.h"

inline uint8_t patternByte(int64_t frame, size_t row, size_t column) {
  return uint8_t((row * 31 + column * 7 + size_t(frame) * 101) ^ (column >> 5) ^ (row << 3));
}

inline size_t bytesPerPixel(uint32_t fourCC) { return fourCC == NDIlib_FourCC_video_type_UYVY ? 2 : 4; }

// Rows of `width` pixels, `strideBytes` apart (padding filled with 0xEE).
inline std::vector<uint8_t> patternFrame(uint32_t fourCC, int width, int height, size_t strideBytes,
                                         int64_t frame) {
  const size_t rowBytes = size_t(width) * bytesPerPixel(fourCC);
  std::vector<uint8_t> bytes(strideBytes * size_t(height), 0xEE);
  for (size_t row = 0; row < size_t(height); ++row)
    for (size_t column = 0; column < rowBytes; ++column)
      bytes[row * strideBytes + column] = patternByte(frame, row, column);
  return bytes;
}

inline uint32_t fourCCFromText(const std::string& text) {
  return text.size() == 4 ? NDI_LIB_FOURCC(text[0], text[1], text[2], text[3]) : 0;
}
