#include "FramePool.h"

#include <algorithm>

namespace kestrel::ndi {

namespace {
constexpr size_t slackBytes = 65536;
}  // namespace

void FramePool::trimLocked() {
  const uint64_t need = requests.largest();
  // Only this locked class makes new references, so a free buffer stays free.
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(),
                               [&](const std::unique_ptr<FrameBuffer>& b) {
                                 return b->users.load(std::memory_order_acquire) == 0 &&
                                        b->capacity > 2 * need + slackBytes;
                               }),
                buffers.end());
}

void FramePool::trim() {
  std::lock_guard<std::mutex> lock(mutex);
  requests.note(0);
  trimLocked();
}

FrameRef FramePool::acquire(size_t bytes) {
  if (bytes < 16) bytes = 16;
  std::lock_guard<std::mutex> lock(mutex);
  requests.note(bytes);
  trimLocked();
  FrameBuffer* best = nullptr;
  FrameBuffer* smaller = nullptr;
  for (auto& buffer : buffers) {
    // Only this locked function makes new references, so a free buffer stays free.
    if (buffer->users.load(std::memory_order_acquire) != 0) continue;
    if (buffer->capacity >= bytes) {
      if (!best || buffer->capacity < best->capacity) best = buffer.get();
    } else if (!smaller) {
      smaller = buffer.get();
    }
  }
  // Best fit keeps small messages from taking the buffers of large frames;
  // a small request gets its own buffer rather than a far larger one.
  const bool wasteful = best && best->capacity > 4 * bytes + 65536 && buffers.size() < keep;
  FrameBuffer* chosen = wasteful ? nullptr : (best ? best : smaller);
  if (!chosen) {
    auto fresh = std::make_unique<FrameBuffer>();
    chosen = fresh.get();
    if (buffers.size() < keep) {
      buffers.push_back(std::move(fresh));
    } else {
      chosen->pooled = false;  // owned by its references from here on
      fresh.release();
    }
  }
  if (chosen->capacity < bytes) {
    chosen->bytes.reset();  // give the old block back before asking for a larger one
    chosen->base = nullptr;
    chosen->capacity = 0;
    chosen->bytes.reset(new uint8_t[bytes]);
    chosen->base = chosen->bytes.get();
    chosen->capacity = bytes;
  }
  chosen->size = 0;
  chosen->publishReady(SIZE_MAX);
  return FrameRef(chosen);
}

}  // namespace kestrel::ndi
