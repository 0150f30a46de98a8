// A pool of frame buffers, so that a steady stream of frames allocates nothing.
// Memory follows the stream: a free buffer more than twice as large as any
// request of the last one to two seconds is released, so a burst of large
// frames is not kept for the rest of the pool's life.
//
// A buffer is in use while a FrameRef to it exists; once the last one goes,
// on any thread, it is free for the next acquire(). The reference count is
// the buffer's own (acquire/release ordered), so handing a buffer back costs
// no allocation and a reader's last access happens before the next writer's
// first. The pool must outlive every FrameRef it handed out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "RecentLargest.h"

namespace kestrel::ndi {

class FrameBuffer {
 public:
  FrameBuffer() = default;
  // A buffer over memory that someone else owns (a slot of shared memory):
  // never pooled or deleted; `onIdle(*this)` runs when its last FrameRef
  // goes, on that thread, and is the last use of the buffer by FrameRef.
  FrameBuffer(void (*onIdle)(FrameBuffer&), void* owner) : owner(owner), onIdle(onIdle) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Points an external buffer at new memory; only while no FrameRef to it exists.
  void rebind(uint8_t* external, size_t bytes) {
    base = external;
    capacity = size = bytes;
  }

  uint8_t* data() { return base; }
  size_t capacity = 0;
  size_t size = 0;        // bytes in use, set by whoever fills the buffer
  void* owner = nullptr;  // for onIdle

  // For a buffer that is read while it is still being filled: the filler
  // publishes how many leading bytes are final, readers use no more than
  // that. A fresh buffer counts as complete.
  void publishReady(size_t finalBytes) { ready.store(finalBytes, std::memory_order_release); }
  size_t readyBytes() const { return ready.load(std::memory_order_acquire); }

 private:
  friend class FrameRef;
  friend class FramePool;
  std::unique_ptr<uint8_t[]> bytes;
  uint8_t* base = nullptr;
  void (*onIdle)(FrameBuffer&) = nullptr;
  std::atomic<int> users{0};
  std::atomic<size_t> ready{SIZE_MAX};
  bool pooled = true;  // false: the last FrameRef deletes it
};

// Shared ownership of one pooled buffer, like a shared_ptr without a control block.
class FrameRef {
 public:
  FrameRef() = default;
  FrameRef(const FrameRef& other) : buffer(other.buffer) { retain(); }
  FrameRef(FrameRef&& other) noexcept : buffer(std::exchange(other.buffer, nullptr)) {}
  FrameRef& operator=(const FrameRef& other) {
    FrameRef copy(other);
    std::swap(buffer, copy.buffer);
    return *this;
  }
  FrameRef& operator=(FrameRef&& other) noexcept {
    FrameRef moved(std::move(other));
    std::swap(buffer, moved.buffer);
    return *this;
  }
  ~FrameRef() { reset(); }

  // A new reference to a buffer outside any pool (see FrameBuffer's second constructor).
  static FrameRef to(FrameBuffer& external) { return FrameRef(&external); }

  void reset() noexcept {
    FrameBuffer* b = std::exchange(buffer, nullptr);
    if (!b) return;
    // Read before letting go: once the count is zero the pool may free a
    // pooled buffer on another thread (a trim).
    void (*const onIdle)(FrameBuffer&) = b->onIdle;
    const bool pooled = b->pooled;
    if (b->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (onIdle)
      onIdle(*b);
    else if (!pooled)
      delete b;
  }
  FrameBuffer* get() const { return buffer; }
  FrameBuffer* operator->() const { return buffer; }
  FrameBuffer& operator*() const { return *buffer; }
  explicit operator bool() const { return buffer != nullptr; }

 private:
  friend class FramePool;
  explicit FrameRef(FrameBuffer* b) : buffer(b) { retain(); }
  void retain() {
    if (buffer) buffer->users.fetch_add(1, std::memory_order_relaxed);
  }
  FrameBuffer* buffer = nullptr;
};

class FramePool {
 public:
  // `keep`: how many buffers the pool holds on to at most.
  explicit FramePool(size_t keep = 16) : keep(keep) {}
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A buffer of at least `bytes` bytes (never fewer than 16, so that every
  // buffer has a distinct address), content undefined. Allocates only when no
  // free buffer is large enough. Thread-safe. Throws std::bad_alloc.
  FrameRef acquire(size_t bytes);
  // Releases free buffers beyond what recent requests needed, as acquire()
  // does; for a stream that went quiet. Thread-safe.
  void trim();

 private:
  void trimLocked();  // needs `mutex`

  size_t keep;
  std::mutex mutex;
  std::vector<std::unique_ptr<FrameBuffer>> buffers;
  RecentLargest requests;
};

}  // namespace kestrel::ndi
