// Shrinks 8-bit planes by area averaging: each output sample is the mean of
// the source area it covers (partial samples weighted by their share), which
// keeps fine detail from aliasing in the preview. Built for one source and
// one output size; scaling is const and thread-safe (bands in parallel).
// Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::codec {

class PreviewScaler {
 public:
  static constexpr int previewWidth = 640;

  // The preview of a width x height picture: previewWidth wide with the
  // aspect kept (the height rounded, at least 1); a picture no wider is kept.
  static void previewSize(int width, int height, int& outWidth, int& outHeight);

  // dstWidth <= srcWidth and dstHeight <= srcHeight, all at least 1.
  PreviewScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

  // Output rows [firstRow, endRow) of the plane; src holds every source row.
  void scaleRows(const uint8_t* src, size_t srcStrideBytes, uint8_t* dst, size_t dstStrideBytes, int firstRow,
                 int endRow) const;

  int sourceWidth() const { return srcWidth; }
  int sourceHeight() const { return srcHeight; }

 private:
  struct Taps {
    std::vector<uint32_t> first;   // first source sample of each output sample
    std::vector<uint32_t> offset;  // where its weights start in `weight`
    std::vector<uint16_t> weight;  // 8-bit fixed point, summing to 256 per output sample
  };
  static Taps taps(int srcSize, int dstSize);

  int srcWidth, srcHeight, dstWidth;  // the output's height lives in `down`
  Taps across, down;
};

}  // namespace kestrel::codec
