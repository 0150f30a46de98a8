#include "FramePool.h"

#include <atomic>

namespace kestrel::ndi {

namespace {
void grow(FrameBuffer& buffer, size_t bytes) {
  buffer.bytes.reset();  // give the old block back before asking for a larger one
  buffer.capacity = 0;
  buffer.bytes.reset(new uint8_t[bytes]);
  buffer.capacity = bytes;
}
}  // namespace

std::shared_ptr<FrameBuffer> FramePool::acquire(size_t bytes) {
  if (bytes < 16) bytes = 16;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<FrameBuffer>* best = nullptr;
  std::shared_ptr<FrameBuffer>* smaller = nullptr;
  for (auto& buffer : buffers) {
    // A count of one means only the pool holds it; no other thread can take a
    // new reference except through this locked function.
    if (buffer.use_count() != 1) continue;
    if (buffer->capacity >= bytes) {
      if (!best || buffer->capacity < (*best)->capacity) best = &buffer;
    } else if (!smaller) {
      smaller = &buffer;
    }
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  // Best fit keeps small messages from taking the buffers of large frames;
  // a small request gets its own buffer rather than a far larger one.
  const bool wasteful = best && (*best)->capacity > 4 * bytes + 65536 && buffers.size() < keep;
  if (best && !wasteful) {
    (*best)->size = 0;
    return *best;
  }
  if (smaller && !wasteful) {
    grow(**smaller, bytes);
    (*smaller)->size = 0;
    return *smaller;
  }
  auto fresh = std::make_shared<FrameBuffer>();
  grow(*fresh, bytes);
  if (buffers.size() < keep) buffers.push_back(fresh);
  return fresh;
}

}  // namespace kestrel::ndi
