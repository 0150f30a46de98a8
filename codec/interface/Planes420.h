// The inter-frame codec's pictures: packed pictures to 4:2:0 planes and
// back, BT.709 studio range as the intra codec converts them (chroma
// averaged over each 2x2 on the way in, each chroma row serving two luma
// rows on the way out). Alpha does not travel: it arrives as 255.
//
// Thread rule: one thread at a time per object; never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Picture420.h"
#include "VideoEncoder.h"

namespace kestrel::codec {

class Planes420 {
 public:
  // The planes of `picture` (BGRX, BGRA, RGBX, RGBA or UYVY, even width and
  // height), valid until the next call; false for another FourCC, an odd
  // size or a stride below the packed row.
  bool fromPacked(const SourcePicture& picture, Picture420& out);
  // `picture` packed as `fourCC` (one of the five) into `dst`, rows
  // `dstStrideBytes` apart; false for another FourCC or an odd size.
  static bool toPacked(const Picture420& picture, uint32_t fourCC, uint8_t* dst, size_t dstStrideBytes);

 private:
  std::vector<uint8_t> y, u, v;
  std::vector<uint8_t> rowU, rowV;  // two rows of 4:2:2 chroma
};

}  // namespace kestrel::codec
