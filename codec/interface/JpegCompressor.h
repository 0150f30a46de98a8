// One libjpeg-turbo compressor (libjpeg API, raw-data mode) that codes
// 4:2:2 planes as one baseline JPEG. Owns its libjpeg state; not
// thread-safe: one thread uses a compressor at a time. Never touches Python.
//
// Raw data is read in whole MCUs (16 x 8 luma samples): the caller's planes
// must hold every row of the MCU rows they touch and be padded to
// paddedLumaWidth() and paddedChromaWidth(), the padding filled (the codec
// repeats the last sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel::codec {

class JpegCompressor {
 public:
  static constexpr int mcuWidth = 16;
  static constexpr int mcuRows = 8;
  static size_t paddedLumaWidth(int width) { return (size_t(width) + 15) / 16 * 16; }
  static size_t paddedChromaWidth(int width) { return paddedLumaWidth(width) / 2; }

  // Throws std::runtime_error when libjpeg cannot be set up.
  JpegCompressor();
  ~JpegCompressor();
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // Codes `rows` rows of `width` luma samples with their (width + 1) / 2
  // chroma samples a row at `quality` (1..100) into the first `outBytes`
  // bytes of `out`. The last MCU row repeats row `rows - 1` below the
  // picture, so only `rows` rows are read. `out` only grows (to a bound
  // that holds any picture of the size), so a buffer kept across pictures
  // is allocated once. False when libjpeg fails.
  bool compress(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU, const uint8_t* srcV,
                size_t chromaStrideBytes, int width, int rows, int quality, std::vector<uint8_t>& out,
                size_t& outBytes);

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace kestrel::codec
