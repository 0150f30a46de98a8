// One libjpeg-turbo decompressor (libjpeg API, raw-data mode) for the JPEGs
// that JpegCompressor makes. The JPEG is outside input: its header must
// declare a baseline (not progressive, not arithmetic-coded) 4:2:2 YCbCr
// picture of exactly the size the caller expects before any sample is
// decoded, and a warning (corrupt or truncated data) counts as failure.
// Not thread-safe: one thread uses a decompressor at a time. Never touches
// Python.
//
// Raw data comes out in whole MCUs: the planes must be padded to
// JpegCompressor::paddedLumaWidth() and paddedChromaWidth() and hold `rows`
// rounded up to a multiple of 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel::codec {

class JpegDecompressor {
 public:
  // Throws std::runtime_error when libjpeg cannot be set up.
  JpegDecompressor();
  ~JpegDecompressor();
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  // True when the JPEG's header declares what decompress() accepts.
  bool matches(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows);

  // Decodes into `rows` rows of `width` luma and (width + 1) / 2 chroma
  // samples. False, with the planes in an unspecified state, when the JPEG
  // does not match or is corrupt.
  bool decompress(const uint8_t* srcJpeg, size_t srcBytes, uint8_t* dstY, size_t yStrideBytes, uint8_t* dstU,
                  uint8_t* dstV, size_t chromaStrideBytes, int width, int rows);

 private:
  struct State;
  bool readHeader(const uint8_t* srcJpeg, size_t srcBytes, int width, int rows);  // needs the trap set
  std::unique_ptr<State> state;
};

}  // namespace kestrel::codec
