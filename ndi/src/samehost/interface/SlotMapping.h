// The memory of one slot, on a receiver's side: a read-only mapping of the
// descriptor a sender passed. The descriptor is checked before it is mapped:
// opened read-only, at least as long as announced, with every page made (so reading
// it costs this receiver no memory of its own), and sealed against shrinking
// (which would fault a reader) and against any new writer (so no other
// receiver can change what this one reads). A page of zeros follows the
// mapping, so a text in the slot always ends, whatever the sender wrote.
//
// Thread rule: immutable after construction; the mapping goes with the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OwnedFd.h"

namespace kestrel::ndi {

class SlotMapping {
 public:
  // Throws std::runtime_error naming the check that failed, or
  // std::system_error when the mapping cannot be made. The descriptor is
  // closed either way.
  SlotMapping(OwnedFd descriptor, size_t bytes);
  ~SlotMapping();
  SlotMapping(const SlotMapping&) = delete;
  SlotMapping& operator=(const SlotMapping&) = delete;

  const uint8_t* data() const { return base; }
  size_t bytes() const { return size; }

 private:
  const uint8_t* base = nullptr;
  size_t size = 0;
  size_t reserved = 0;  // the mapping and the page of zeros after it
};

}  // namespace kestrel::ndi
