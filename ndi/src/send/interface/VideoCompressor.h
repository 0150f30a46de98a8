// A sender's compression of video for receivers on other hosts (and
// previews on this one): one LevelEncoder per compressed level, made on
// first use, each coding on its own thread at the quality its links fit;
// each message is shared by every receiver at its level. The caller only
// copies the picture, once for the levels that have time for it (or not at
// all, when a raw message already holds the same packed rows).
//
// Thread rule: thread-safe; offer() never waits for coding.
#pragma once

#include <memory>
#include <mutex>

#include "CopyCrew.h"
#include "FramePool.h"
#include "LevelEncoder.h"
#include "OutgoingFrames.h"
#include "VideoLevels.h"

namespace kestrel::ndi {

class VideoCompressor {
 public:
  // Per level: `target(level, fps, quality, uncoded)` the bytes per frame
  // its links carry (0: no limit; LevelEncoder::Target),
  // `deliver(level, message)` a coded message for its receivers.
  using Target = std::function<size_t(VideoLevel, double framesPerSecond, int quality, uint64_t uncoded)>;
  using Deliver = std::function<void(VideoLevel, const FrameRef&)>;

  // Messages come from `messages`, which must outlive every receiver that may hold one.
  VideoCompressor(FramePool& messages, Target target, Deliver deliver);
  ~VideoCompressor();
  VideoCompressor(const VideoCompressor&) = delete;
  VideoCompressor& operator=(const VideoCompressor&) = delete;

  // Hands `video` to each compressed level in `levels` (levelBit() values)
  // that has time for it. `raw`, when not null, is a whole raw message of
  // the same picture whose packed rows are used instead of a copy. Throws
  // std::bad_alloc, std::system_error (no thread for a level).
  void offer(const OutgoingFrames::Video& video, unsigned levels, const FrameRef& raw, CopyCrew& copier);

  // The level's figures; zeros before it first coded.
  LevelEncoder::Figures figures(VideoLevel level);

 private:
  LevelEncoder* encoderFor(VideoLevel level);  // needs `mutex`

  const Target target;
  const Deliver deliver;
  FramePool& messagePool;
  FramePool picturePool{4};  // held only by the encoders, which stop first
  std::mutex mutex;
  std::unique_ptr<LevelEncoder> full, preview;
};

}  // namespace kestrel::ndi
