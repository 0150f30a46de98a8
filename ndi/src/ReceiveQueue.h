// A receiver's frames between its connection thread and capture: small and
// bounded per kind. When a kind is full its oldest frame is dropped, so a
// slow consumer never stalls the connection.
//
// Thread rule: thread-safe. take() and pause() block up to their timeout, and
// return at once after stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "FramePool.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

// One frame ready for capture. `buffer` holds the payload as delivered,
// followed by a NUL: in a pooled buffer, or leased in a shared slot.
struct QueuedFrame {
  MessageHeader header;
  uint32_t fourCC = 0;  // video: as delivered, which may differ from header.fourCC
  size_t textOffset = 0;
  FrameRef buffer;
  const uint8_t* slot = nullptr;  // the slot of a leased payload (SlotLayout), else null
  uint64_t sequence = 0;          // the frame the slot must still hold
};

class ReceiveQueue {
 public:
  static constexpr size_t videoLimit = 4;
  static constexpr size_t audioLimit = 16;
  static constexpr size_t metadataLimit = 32;

  ReceiveQueue() { frames.reserve(videoLimit + audioLimit + metadataLimit + 1); }
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Video, audio or metadata; the dropped frame is let go after the lock.
  void push(QueuedFrame&& frame);
  // Oldest frame whose type is in `types` (messageBit() values). False at
  // the timeout, or once stopped.
  bool take(uint32_t types, uint32_t timeoutMs, QueuedFrame& out);

  // Wakes every waiter for good.
  void stop();
  bool stopped();
  // Waits `delayMs` unless stopped first; returns stopped().
  bool pause(int delayMs);

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedFrame> frames;  // arrival order
  bool stopping = false;
};

}  // namespace kestrel::ndi
