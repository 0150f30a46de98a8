// A receiver's frames between its connection thread and capture: small and
// bounded per kind, in frames and in bytes, and audio in seconds at its own
// rate. When a kind is full its oldest frame is dropped, so a slow consumer
// never stalls the connection; the newest frame of a kind is kept whatever
// its size (the connection's reader bounds that of audio: audioFrameBound). A kind that no take()
// asked for within `unaskedAfter` (counted from creation, so a consumer has
// time to start) holds at most unaskedBytes, and no frame larger than that:
// a consumer that captures only video keeps no audio worth speaking of.
//
// A take() waiting for video from a steady stream sleeps until shortly
// before the next frame is due and then looks for it awake, briefly: the
// frame is handed over without a second wake-up.
//
// Video is live: a video frame that has waited longer than two frame periods
// (and 25 ms) with a newer one queued behind it is dropped rather than handed
// out, so after a stall of the consumer the newest frame comes next.
//
// Thread rule: thread-safe. take() and pause() block up to their timeout, and
// return at once after stop().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FramePool.h"
#include "QueuedFrame.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

class ReceiveQueue {
 public:
  static constexpr size_t videoLimit = 4;
  static constexpr size_t audioLimit = 16;
  static constexpr size_t metadataLimit = 32;
  static constexpr size_t videoByteLimit = size_t(256) << 20;
  static constexpr size_t audioByteLimit = size_t(32) << 20;
  static constexpr size_t metadataByteLimit = size_t(1) << 20;
  static constexpr size_t unaskedBytes = size_t(1) << 20;
  // Audio queued, in seconds at each frame's rate; and the most of one audio
  // frame a connection keeps (a frame beyond it loses its later samples):
  // the wire's largest, 64 channels of 2^20 samples, would be 256 MiB.
  static constexpr double audioSecondsLimit = 4.0;
  static constexpr size_t audioFrameByteLimit = size_t(8) << 20;

  explicit ReceiveQueue(std::chrono::milliseconds unaskedAfter = std::chrono::seconds(2));
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Video, audio or metadata; the dropped frame is let go after the lock.
  void push(QueuedFrame&& frame);
  // A frame of `type` that arrived and was dropped before it was queued.
  void countDropped(MessageType type);
  // A frame of `type` that is queued in part only (see audioFrameByteLimit):
  // counted as dropped as well.
  void countPartDropped(MessageType type);
  // Oldest frame whose type is in `types` (messageBit() values). False at
  // the timeout, or once stopped.
  bool take(uint32_t types, uint32_t timeoutMs, QueuedFrame& out);

  // Wakes every waiter for good.
  void stop();
  // After stop(): empty and waiting again, for a new connection thread.
  void restart();
  bool stopped();
  // Waits `delayMs` unless stopped first; returns stopped().
  bool pause(int delayMs);

  // Payload bytes queued of one kind.
  size_t queuedBytes(MessageType type);

  // Frames a consumer has not taken yet beyond which a frame that costs work
  // to make (a compressed one, decoded) is not made.
  static constexpr size_t untakenWorkLimit = 2;
  // True, counting the frame pushed and dropped, when a frame of `type`
  // would only wait behind untakenWorkLimit untaken ones, or no take() asks
  // for the kind: so a receiver decodes little more than it delivers.
  bool refuseBeforeWork(MessageType type);

  // Frames pushed and frames dropped (to make room, or refused while
  // unasked) since creation, by kind: video, audio, metadata.
  struct Counts {
    int64_t pushed[3] = {0, 0, 0};
    int64_t dropped[3] = {0, 0, 0};
  };
  Counts counts();

  // Frames waiting now, by kind: video, audio, metadata.
  struct Waiting {
    int byKind[3] = {0, 0, 0};
  };
  Waiting waiting();

 private:
  using Clock = std::chrono::steady_clock;

  const std::chrono::milliseconds unaskedAfter;
  std::mutex mutex;
  Clock::time_point askedAt[3];  // video, audio, metadata: the last take() that wanted it
  int takers[3] = {0, 0, 0};     // take() calls waiting for it now
  std::condition_variable changed;
  std::vector<QueuedFrame> frames;  // arrival order
  Counts counted;
  bool stopping = false;
  // A steady video stream: when its last frame came, and the average gap
  // between its frames (zero while frames come back to back or seldom).
  void noteVideoArrival(Clock::time_point at);
  Clock::time_point lastVideo{};
  Clock::duration videoPeriod{};
  std::atomic<uint64_t> pushes{0};  // frames queued, for a take() looking without the lock
};

}  // namespace kestrel::ndi
