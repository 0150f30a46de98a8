// A sender's compression of video for receivers on other hosts: one encoder,
// made on first use, that converts each picture once and codes it once per
// level asked (full size, preview); each message is shared by every
// receiver at its level.
//
// Thread rule: thread-safe; compress() blocks while the picture is encoded
// (on the encoder's band threads) and serialises concurrent callers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "FramePool.h"
#include "OutgoingFrames.h"
#include "VideoLevels.h"

namespace kestrel::codec {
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

  // Whole compressedVideo messages for `video`, from `pool`: into `full`
  // and `preview` when their levelBit() is in `levels`. Both stay null when
  // the picture cannot be encoded. Throws std::bad_alloc, std::system_error
  // (no thread for the encoder).
  void compress(const OutgoingFrames::Video& video, unsigned levels, FramePool& pool, FrameRef& full,
                FrameRef& preview);

 private:
  std::mutex mutex;
  std::unique_ptr<codec::VideoEncoder> encoder;
  std::vector<uint8_t> fullPayload, previewPayload;
};

}  // namespace kestrel::ndi
