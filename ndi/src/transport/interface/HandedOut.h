// Buffers handed to the caller through a vendor record, kept alive until the
// caller frees the record. The record gives back only its data address, so
// that is the key: every buffer has a distinct address while it is held.
//
// Thread rule: thread-safe; add() may throw std::bad_alloc.
#pragma once

#include <mutex>
#include <vector>

#include "FramePool.h"

namespace kestrel::ndi {

class HandedOut {
 public:
  HandedOut() { held.reserve(64); }
  HandedOut(const HandedOut&) = delete;
  HandedOut& operator=(const HandedOut&) = delete;

  void add(FrameRef buffer);
  // Drops the buffer whose data starts at `address`; unknown or null
  // addresses are ignored. The buffer is let go after the lock.
  void release(const void* address);

 private:
  std::mutex mutex;
  std::vector<FrameRef> held;
};

}  // namespace kestrel::ndi
