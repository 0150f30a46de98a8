#include "VideoCompressor.h"

#include "WireProtocol.h"

namespace kestrel::ndi {

VideoCompressor::VideoCompressor(FramePool& messages, Target targetIn, Deliver deliverIn)
    : target(std::move(targetIn)), deliver(std::move(deliverIn)), messagePool(messages) {}

VideoCompressor::~VideoCompressor() = default;

LevelEncoder* VideoCompressor::encoderFor(VideoLevel level) {
  std::unique_ptr<LevelEncoder>& slot = level == VideoLevel::full ? full : preview;
  if (!slot)
    slot = std::make_unique<LevelEncoder>(
        level, messagePool,
        [this, level](double fps, int quality, uint64_t uncoded) {
          return target(level, fps, quality, uncoded);
        },
        [this, level](const FrameRef& message) { deliver(level, message); });
  return slot.get();
}

void VideoCompressor::offer(const OutgoingFrames::Video& video, unsigned levels, const FrameRef& raw,
                            CopyCrew& copier) {
  LevelEncoder* takers[2] = {nullptr, nullptr};
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (VideoLevel level : {VideoLevel::full, VideoLevel::preview})
      if ((levels & levelBit(level)) != 0) {
        LevelEncoder* encoder = encoderFor(level);
        if (encoder->wantsPicture()) takers[count++] = encoder;
      }
  }
  if (count == 0) return;
  auto picture = std::make_shared<LevelEncoder::Picture>();
  picture->video = video;
  if (raw) {
    picture->pixels = raw;
    picture->video.rows = raw->data() + WireProtocol::headerBytes;
  } else {
    const size_t bytes = video.pixelBytes + video.header.textBytes;
    picture->pixels = picturePool.acquire(bytes);
    picture->pixels->size = bytes;
    uint8_t* at = picture->pixels->data();
    copier.copy(at, video.rows, video.rowBytes, video.strideBytes, size_t(video.header.yres));
    copyRows(at + video.pixelBytes, reinterpret_cast<const uint8_t*>(video.text), video.header.textBytes, 0,
             1);
    picture->video.rows = at;
  }
  picture->video.strideBytes = video.rowBytes;
  picture->video.text = video.header.textBytes > 0
                            ? reinterpret_cast<const char*>(picture->video.rows + video.pixelBytes)
                            : nullptr;
  std::shared_ptr<const LevelEncoder::Picture> shared = std::move(picture);
  for (int i = 0; i < count; ++i) takers[i]->give(shared);
}

LevelEncoder::Figures VideoCompressor::figures(VideoLevel level) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::unique_ptr<LevelEncoder>& slot = level == VideoLevel::full ? full : preview;
  return slot ? slot->figures() : LevelEncoder::Figures{};
}

}  // namespace kestrel::ndi
