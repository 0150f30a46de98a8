// The memory of one slot, on the sender's side: an anonymous memory file,
// mapped writable here and sealed so that it never shrinks (which would
// fault a reader) and no new writable mapping or write() is possible
// anywhere. It may grow, here in place: whoever holds the file then holds
// the one file, not a copy per size. Receivers get a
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

  // Makes the slot `bytes` long (a whole number of units) in the same file;
  // data() may move. False, with the slot as it was, when no memory is left.
  bool grow(size_t bytes) noexcept;

  uint8_t* data() const { return base; }
  size_t bytes() const { return size; }
  // The read-only descriptor; the caller duplicates it to pass it on.
  int readOnlyDescriptor() const { return readOnly.get(); }
  // The memory opened read-only anew: a description of its own, so that
  // whoever gets it can be told apart from every other holder (invalid when
  // no descriptor is left).
  OwnedFd openReadOnly() const noexcept;
  // Whether `probe`, a description from openReadOnly(), is the only one left
  // of its memory: no process maps it or holds it open any more (a lease
  // only its sole holder can take says). False when it cannot tell.
  static bool soleHolder(int probe) noexcept;

 private:
  uint8_t* base = nullptr;
  size_t size = 0;
  OwnedFd readOnly;
};

}  // namespace kestrel::ndi
