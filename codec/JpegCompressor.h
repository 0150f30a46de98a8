// One libjpeg-turbo compressor (a TurboJPEG handle) that codes 4:2:2 planes
// as one baseline JPEG. Owns the handle; not thread-safe: one thread uses a
// compressor at a time. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

class JpegCompressor {
 public:
  // Throws std::runtime_error when libjpeg-turbo cannot make a handle.
  JpegCompressor();
  ~JpegCompressor();
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // Codes `rows` rows of `width` luma samples with their (width + 1) / 2
  // chroma samples a row at `quality` (1..100) into the first `outBytes`
  // bytes of `out`. `out` only grows (to the library's bound for the size),
  // so a buffer kept across pictures is allocated once. False when the
  // library refuses; `out` then holds nothing of use.
  bool compress(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU, const uint8_t* srcV,
                size_t chromaStrideBytes, int width, int rows, int quality, std::vector<uint8_t>& out,
                size_t& outBytes);

 private:
  void* handle;
};

}  // namespace codec
