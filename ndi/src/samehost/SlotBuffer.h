// The memory of one slot, on the sender's side: an anonymous memory file,
// mapped writable here and sealed so that its size is fixed and no new
// writable mapping or write() is possible anywhere. Receivers get a
// descriptor of it that was opened read-only, so no mapping they make can
// ever be writable. The memory is gone when the last process that maps it
// lets go; nothing is left in the file system.
//
// Thread rule: not thread-safe; the owner serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "OwnedFd.h"

namespace kestrel::ndi {

class SlotBuffer {
 public:
  // `bytes`: a whole number of SlotLayout units. Throws std::system_error
  // when the memory file cannot be made, sealed or reopened read-only.
  explicit SlotBuffer(size_t bytes);
  // The same, or null when the memory cannot be made (the caller goes on without it).
  static std::unique_ptr<SlotBuffer> tryCreate(size_t bytes) noexcept;
  ~SlotBuffer();
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;

  uint8_t* data() const { return base; }
  size_t bytes() const { return size; }
  // The read-only descriptor; the caller duplicates it to pass it on.
  int readOnlyDescriptor() const { return readOnly.get(); }

 private:
  uint8_t* base = nullptr;
  size_t size = 0;
  OwnedFd readOnly;
};

}  // namespace kestrel::ndi
