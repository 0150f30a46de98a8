// A pool of frame buffers, so that a steady stream of frames allocates nothing.
//
// A buffer is in use while anyone besides the pool holds its shared_ptr; once
// the last outside holder lets go it is free for the next acquire(). Holders
// may drop their references on any thread. acquire() is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrel::ndi {

struct FrameBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  size_t size = 0;  // bytes in use, set by whoever fills the buffer

  uint8_t* data() { return bytes.get(); }
};

class FramePool {
 public:
  // `keep`: how many buffers the pool holds on to at most.
  explicit FramePool(size_t keep = 16) : keep(keep) {}

  // A buffer of at least `bytes` bytes (never fewer than 16, so that every
  // buffer has a distinct address), content undefined. Allocates only when no
  // free buffer is large enough. Throws std::bad_alloc.
  std::shared_ptr<FrameBuffer> acquire(size_t bytes);

 private:
  size_t keep;
  std::mutex mutex;
  std::vector<std::shared_ptr<FrameBuffer>> buffers;
};

}  // namespace kestrel::ndi
