// 4:2:0 8-bit planes as the inter-frame codec takes and gives them: luma
// width x height, chroma halved both ways, rows `strides` bytes apart.
#pragma once

#include <cstdint>

namespace kestrel::codec {

struct Picture420 {
  const uint8_t* planes[3] = {};
  int strides[3] = {};
  int width = 0;
  int height = 0;
};

}  // namespace kestrel::codec
