/*
 * Codes pictures for one video level on a thread of its own and hands each finished message to a
 * callback. A caller asks `wantsPicture` first, then calls `give`; the thread empties that single
 * slot, picks a quality from the last result and the current target, codes, builds the message and
 * delivers it. The mutex guards the slot, the stop flag, the rest time and the figures, but is not
 * held while coding or delivering.
 */
#include "LevelEncoder.h"

#include <cstring>
#include <system_error>

#include "CompressedFrame.h"
#include "InjectedFailures.h"
#include "RateControl.h"
#include "Report.h"
#include "ThreadStart.h"
#include "TimeBase.h"
#include "VideoEncoder.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

namespace {

FrameRef message(const OutgoingFrames::Video& video, const std::vector<uint8_t>& payload, FramePool& pool) {
  codec::CompressedFrame::Layout layout;
  codec::CompressedFrame::readHeader(payload.data(), payload.size(), layout);
  const MessageHeader& h = video.header;
  MessageHeader header = h;
  header.type = MessageType::compressedVideo;
  // Width and height come from the coded data's own header rather than from the source picture.
  header.xres = layout.width;
  header.yres = layout.height;
  // Text counts as payload and follows the coded data: 50000 coded bytes with 20 of text give
  // 50020, the wire header not included.
  header.payloadBytes = payload.size() + h.textBytes;
  const size_t total = WireProtocol::headerBytes + size_t(header.payloadBytes);
  FrameRef out = pool.acquire(total);
  uint8_t* at = out->data();
  WireProtocol::encode(header, at);
  std::memcpy(at + WireProtocol::headerBytes, payload.data(), payload.size());
  if (h.textBytes > 0) std::memcpy(at + WireProtocol::headerBytes + payload.size(), video.text, h.textBytes);
  out->size = total;
  out->publishReady(total);
  return out;
}

// A preview's share of the time: it must leave the processor to the caller and the full level.
constexpr double previewBudget = 0.8;

}  // namespace

LevelEncoder::LevelEncoder(VideoLevel levelIn, FramePool& poolIn, Target targetIn, Deliver deliverIn)
    : level(levelIn), pool(poolIn), target(std::move(targetIn)), deliver(std::move(deliverIn)) {
  counted.quality = codec::RateControl::ceiling;
  worker =
      startThread(level == VideoLevel::preview ? "preview encoder" : "full-size encoder", [this] { run(); });
}

LevelEncoder::~LevelEncoder() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  worker.join();
}

bool LevelEncoder::wantsPicture() {
  std::lock_guard<std::mutex> lock(mutex);
  // Refuses while a picture is still waiting or the preview is resting. A refusal counts as a
  // dropped picture, so ask once per picture.
  if (!waiting && TimeBase::steadyNs() >= restUntilNs) return true;
  ++counted.dropped;
  return false;
}

void LevelEncoder::give(std::shared_ptr<const Picture> picture) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    waiting = std::move(picture);
  }
  wake.notify_one();
}

LevelEncoder::Figures LevelEncoder::figures() {
  std::lock_guard<std::mutex> lock(mutex);
  return counted;
}

void LevelEncoder::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || waiting; });
    if (stopping) return;
    std::shared_ptr<const Picture> picture = std::move(waiting);
    lock.unlock();
    const int64_t start = TimeBase::steadyNs();
    try {
      code(*picture);
    } catch (...) {
      // No memory or no thread for the encoder: this picture goes without; the next one tries again.
      report::firstFailure(level == VideoLevel::preview ? "cannot code preview video"
                                                        : "cannot code full-size video");
      lock.lock();
      ++counted.uncoded;
      lock.unlock();
    }
    // Let go of the picture now, so that its memory is not held while the thread waits for the
    // next one.
    picture.reset();
    const int64_t spent = TimeBase::steadyNs() - start;
    lock.lock();
    // Coding that took 8 ms sets the next start to 10 ms after this one, which leaves 2 ms of
    // rest.
    if (level == VideoLevel::preview) restUntilNs = start + int64_t(double(spent) / previewBudget);
  }
}

void LevelEncoder::code(const Picture& picture) {
  const MessageHeader& h = picture.video.header;
  const double fps = h.frameRateD > 0 ? double(h.frameRateN) / double(h.frameRateD) : 0;
  int quality, lastQuality;
  size_t lastBytes;
  uint64_t uncoded;
  {
    // Copied out so that the `target` callback below runs without the lock.
    std::lock_guard<std::mutex> lock(mutex);
    lastQuality = counted.quality;
    lastBytes = counted.lastBytes;
    uncoded = counted.uncoded;
  }
  // The links hear their figures even while no encoder can be made.
  quality = codec::RateControl::nextQuality(lastQuality, lastBytes, target(fps, lastQuality, uncoded));
  // Made on the first picture and kept. If this throws, `encoder` stays null and the next picture
  // comes through here again.
  if (!encoder) {
    InjectedFailures::check("video encoder");
    codec::EncoderSettings settings{codec::RateControl::ceiling, level == VideoLevel::preview ? 2 : 0};
    encoder = std::make_unique<codec::VideoEncoder>(settings);
  }
  encoder->setQuality(quality);
  const codec::SourcePicture source{picture.video.rows, picture.video.rowBytes, h.fourCC, h.xres, h.yres};
  const bool coded = level == VideoLevel::preview ? encoder->encodeLevels(source, nullptr, &payload)
                                                  : encoder->encode(source, payload);
  // Nothing is delivered and the figures stay, so the next quality still builds on the last
  // picture that was coded.
  if (!coded) return;
  FrameRef out = message(picture.video, payload, pool);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Quality and size are stored as a pair, since the next choice of quality relates one to the
    // other.
    counted.quality = quality;
    counted.lastBytes = payload.size();
    ++counted.coded;
  }
  deliver(out);
}

}  // namespace kestrel::ndi
