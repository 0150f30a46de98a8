// One libjpeg-turbo decompressor (a TurboJPEG handle) for the JPEGs that
// JpegCompressor makes. The JPEG is outside input: its header must declare
// exactly the size and subsampling the caller expects before any sample is
// decoded, and a warning (corrupt data) counts as failure. Not thread-safe:
// one thread uses a decompressor at a time. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec {

class JpegDecompressor {
 public:
  // Throws std::runtime_error when libjpeg-turbo cannot make a handle.
  JpegDecompressor();
  ~JpegDecompressor();
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  // True when the JPEG's header declares 4:2:2 YCbCr of exactly width x rows.
  bool matches(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows);

  // Decodes `srcBytes` bytes into `rows` rows of `width` luma and
  // (width + 1) / 2 chroma samples. False, with the planes in an unspecified
  // state, when the JPEG is not 4:2:2 YCbCr of exactly that size or is corrupt.
  bool decompress(const uint8_t* srcJpeg, size_t srcBytes, uint8_t* dstY, size_t yStrideBytes, uint8_t* dstU,
                  uint8_t* dstV, size_t chromaStrideBytes, int width, int rows);

 private:
  void* handle;
};

}  // namespace codec
