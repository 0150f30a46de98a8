// A sender's compression of video for receivers on other hosts: one encoder
// per level (full size, preview), made on first use, so each picture is
// encoded once per level and the message shared by every receiver at it.
//
// Thread rule: thread-safe; compress() blocks while the picture is encoded
// (on the encoder's band threads) and serialises concurrent callers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "FramePool.h"
#include "OutgoingFrames.h"
#include "VideoLevel.h"

namespace codec {
class VideoEncoder;
}

namespace kestrel::ndi {

class VideoCompressor {
 public:
  // libjpeg-turbo's quality for both levels: on photographs about 42 dB
  // luma PSNR at 1080p (see bench/codec_choice.py and the README).
  static constexpr int quality = 80;

  VideoCompressor();
  ~VideoCompressor();
  VideoCompressor(const VideoCompressor&) = delete;
  VideoCompressor& operator=(const VideoCompressor&) = delete;

  // A whole compressedVideo message for `video` at `level` (full or
  // preview), from `pool`; null when the picture cannot be encoded. Throws
  // std::bad_alloc, std::system_error (no thread for the encoder).
  FrameRef compress(const OutgoingFrames::Video& video, VideoLevel level, FramePool& pool);

 private:
  std::mutex mutex;
  std::unique_ptr<codec::VideoEncoder> full, preview;
  std::vector<uint8_t> encoded;
};

}  // namespace kestrel::ndi
