// A receiver's view of its sender's slots, for one session on the same-host
// path: the read-only mappings of the slot buffers it was sent, and for
// every slot one lease through which a frame in it is queued and handed out
// without a copy. When a lease's last reference goes, on whichever thread,
// the release callback runs (the session sends slotRelease if it is still
// up). A lease keeps the view and its own slot's mapping alive after the
// session, never the others: the memory a dropped receiver pins is what it
// holds, so the sender's allowance for it keeps those frames intact.
//
// Thread rule: install(), lease() and close() run on the connection thread;
// a lease may end on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "OwnedFd.h"
#include "QueuedFrame.h"
#include "SlotMapping.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

class SlotViews {
 public:
  using Release = std::function<void(Ring ring, uint32_t slot, uint64_t sequence)>;

  static std::shared_ptr<SlotViews> create(Release release);
  SlotViews(const SlotViews&) = delete;
  SlotViews& operator=(const SlotViews&) = delete;

  // A slotBuffer message and the descriptor that came with it. False when
  // the descriptor is refused, the slot lies beyond its ring, the mappings
  // would pass WireProtocol::maxMappedBytes, or the slot's lease is still
  // out: the sender broke the protocol (or needs TCP).
  bool install(const MessageHeader& message, OwnedFd descriptor);
  // A slotFrame message: `out` gets the frame's header and a lease on its
  // payload. False when the slot has no memory, is leased already, or does
  // not hold that frame whole. `self` is this view.
  bool lease(const MessageHeader& message, const std::shared_ptr<SlotViews>& self, QueuedFrame& out);
  // The session ended: every mapping no lease holds goes now.
  void close();

  // Mappings now, for tests.
  size_t mappedSlots() const;

 private:
  struct Lease {
    FrameBuffer buffer{&ended, this};
    std::atomic<bool> busy{false};
    std::shared_ptr<SlotViews> keep;             // while busy
    std::shared_ptr<const SlotMapping> mapping;  // while busy
    Ring ring = Ring::video;
    uint32_t slot = 0;
    uint64_t sequence = 0;
  };

  explicit SlotViews(Release release) : release(std::move(release)) {}
  static void ended(FrameBuffer& buffer);
  static size_t index(Ring ring) { return ring == Ring::video ? 0 : 1; }

  Release release;
  std::shared_ptr<const SlotMapping> mappings[2][WireProtocol::maxSlots];
  uint64_t mappedBytes = 0;  // of `mappings`
  Lease leases[2][WireProtocol::maxSlots];
};

}  // namespace kestrel::ndi
