// Compresses pictures, one at a time, into the CompressedFrame layout:
// every picture intra-coded as 4:2:2 8-bit JPEG bands (libjpeg-turbo), RGB
// sources converted with BT.709 (studio range), UYVY sources coded as they
// are, alpha beside the JPEGs losslessly. At full size, as a preview about
// 640 pixels wide, or both from one conversion.
//
// Thread rule: one thread calls encode() at a time; encode() blocks while
// its band threads (created at construction) work. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BandWorkers.h"
#include "JpegCompressor.h"
#include "PlanarPicture.h"
#include "PreviewScaler.h"

namespace kestrel::codec {

struct SourcePicture {
  const uint8_t* data = nullptr;
  size_t strideBytes = 0;  // at least the packed row
  uint32_t fourCC = 0;     // one of CompressedFrame's five
  int width = 0;
  int height = 0;
};

struct EncoderSettings {
  int quality = 85;  // libjpeg-turbo's 1..100
  int threads = 0;   // 0: BandWorkers::defaultThreads()
};

class VideoEncoder {
 public:
  // Throws std::system_error or std::runtime_error when threads or codec
  // handles cannot be made.
  explicit VideoEncoder(const EncoderSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Replaces `out` with the compressed picture at full size. False when the
  // picture is outside the layout's limits (FourCC, size, an odd UYVY
  // width, a stride below the packed row) or the codec fails; `out` is then
  // empty.
  bool encode(const SourcePicture& picture, std::vector<uint8_t>& out);
  // The same at full size into `full` and as a preview (PreviewScaler's
  // size) into `preview`, converting the picture once; either may be null.
  bool encodeLevels(const SourcePicture& picture, std::vector<uint8_t>* full, std::vector<uint8_t>* preview);

  const EncoderSettings& settings() const { return chosen; }
  // From the next picture on; clamped to 1..100.
  void setQuality(int quality);

 private:
  void toPlanes(const SourcePicture& picture, int firstRow, int endRow);
  // A preview alone from a large RGB picture: halved (2x2 means) while it
  // stays at least the preview's width, so the conversion reads a quarter
  // of the pixels or fewer. The same preview size results.
  SourcePicture halvedForPreview(const SourcePicture& picture);
  void shrink(int firstRow, int endRow);
  bool codePlanes(const PlanarPicture& coded, uint32_t fourCC, std::vector<uint8_t>& out);

  EncoderSettings chosen;
  BandWorkers workers;
  std::vector<std::unique_ptr<JpegCompressor>> compressors;  // one per worker
  PlanarPicture full;
  PlanarPicture small;
  std::unique_ptr<PreviewScaler> lumaScaler, chromaScaler;
  std::vector<std::vector<uint8_t>> bandJpegs;  // kept at their largest size
  std::vector<std::vector<uint8_t>> bandAlpha;
  std::vector<uint8_t> halves[2];
};

}  // namespace kestrel::codec
