#include "ReceiveQueue.h"

#include <algorithm>
#include <chrono>

namespace kestrel::ndi {

namespace {
size_t limitOf(MessageType type) {
  switch (type) {
    case MessageType::video:
      return ReceiveQueue::videoLimit;
    case MessageType::audio:
      return ReceiveQueue::audioLimit;
    default:
      return ReceiveQueue::metadataLimit;
  }
}
}  // namespace

void ReceiveQueue::push(QueuedFrame&& frame) {
  FrameRef dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    size_t sameKind = 0;
    auto oldest = frames.end();
    for (auto it = frames.begin(); it != frames.end(); ++it) {
      if (it->header.type != frame.header.type) continue;
      if (sameKind++ == 0) oldest = it;
    }
    if (sameKind >= limitOf(frame.header.type)) {
      dropped = std::move(oldest->buffer);
      frames.erase(oldest);
    }
    frames.push_back(std::move(frame));
  }
  changed.notify_all();
}

bool ReceiveQueue::take(uint32_t types, uint32_t timeoutMs, QueuedFrame& out) {
  auto wanted = [types](const QueuedFrame& f) { return (types & messageBit(f.header.type)) != 0; };
  std::unique_lock<std::mutex> lock(mutex);
  auto found = frames.end();
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    found = std::find_if(frames.begin(), frames.end(), wanted);
    return stopping || found != frames.end();
  });
  if (found == frames.end()) return false;
  out = std::move(*found);
  frames.erase(found);
  return true;
}

void ReceiveQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
}

bool ReceiveQueue::stopped() {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

bool ReceiveQueue::pause(int delayMs) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping; });
  return stopping;
}

}  // namespace kestrel::ndi
