// Decodes the pictures that VideoEncoder makes. Every payload is outside
// input: its header is checked against its size and the layout's limits,
// and each band's JPEG header against the band, before anything is decoded
// or allocated for it; any fault fails that one picture.
//
// Thread rule: one thread calls decode() at a time; decode() blocks while
// its band threads (created at construction) work. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BandWorkers.h"
#include "CompressedFrame.h"
#include "JpegDecompressor.h"
#include "PlanarPicture.h"

namespace kestrel::codec {

class VideoDecoder {
 public:
  // 0 threads: BandWorkers::defaultThreads(). Throws std::system_error or
  // std::runtime_error when threads or codec handles cannot be made.
  explicit VideoDecoder(int threads = 0);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // The checked header of a payload (no decoding); null when valid, else a
  // short reason.
  static const char* inspect(const uint8_t* payload, size_t bytes, CompressedFrame::Layout& out);

  // inspect() and each band's JPEG header checked against its band, still
  // without decoding: what a caller runs before it allocates the output.
  // Null when valid, else a short reason. Same thread rule as decode().
  const char* check(const uint8_t* payload, size_t bytes, CompressedFrame::Layout& out);

  // Decodes into `dst`, rows `dstStrideBytes` apart (at least the packed
  // row), `dstBytes` in all. `dstFourCC` is the payload's FourCC or, for an
  // RGB picture, the same with red and blue exchanged. Null on success,
  // else a short reason; `dst` may then hold part of the picture.
  const char* decode(const uint8_t* payload, size_t bytes, uint32_t dstFourCC, uint8_t* dst,
                     size_t dstStrideBytes, size_t dstBytes);

 private:
  BandWorkers workers;
  std::vector<std::unique_ptr<JpegDecompressor>> decompressors;  // one per worker
  PlanarPicture planes;
  CompressedFrame::Layout layout;
};

}  // namespace kestrel::codec
