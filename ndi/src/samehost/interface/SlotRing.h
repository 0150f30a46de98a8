// A sender's ring of shared-memory slots for one kind of frame (video or
// audio), and what each receiver on the same-host path holds of it.
//
// Each frame is written once, into a slot no receiver holds, whatever the
// number of receivers; each member then gets a slotFrame for it (and, the
// first time it meets a slot's memory, a slotBuffer with the read-only
// descriptor). A member holds every frame announced to it until it sends
// slotRelease. One that holds `holdLimit` frames gets no more: the newest
// frame waits for it (pending), replaced by newer ones, until it releases
// one. A slot is rewritten only when no member holds it: when the ring is
// out of free slots, the members holding the oldest frame are dropped as too
// slow, and a member that holds a frame longer than the lease timeout is
// dropped too. So no receiver, stopped or dead, holds up the sender or the
// others. A slot a member held when it left or was dropped gets fresh memory
// first (its process may still read the old, which stays intact), while the
// receiver users that were given the old memory have their allowance left
// (memory they unmapped counts no more, checked again before it is used up);
// beyond it the slot is rewritten in place, and the sequence numbers keep
// the old holder from taking what it reads for a whole frame.
//
// The memory a ring maps is at most slotCount slots of the largest frame
// sent, with its 128-byte header and a NUL, rounded up to whole 64 KiB units.
// Memory it gave a receiver user and then let go (which that user's
// processes may keep mapped) is at most as much again per receiver user:
// slots grow in place, in their own file, and only a replacement counts.
// Slots are made when first needed, and a free slot used most recently is
// preferred, so a steady stream to fast receivers touches only a few.
// Memory follows the stream: the memory of a free slot more than twice as
// large as any frame of the last one to two seconds is replaced by one unit
// (and the members that mapped it are told), so a burst of large frames is
// not kept, here or in any receiver, while the allowance lasts.
//
// Thread rule: thread-safe. reserve() may make memory (a few milliseconds)
// without holding the ring's lock. Lock order: the ring's lock, then a
// Connection's; nothing here waits on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "RecentLargest.h"
#include "SlotBuffer.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

class SlotRing {
 public:
  using Clock = std::chrono::steady_clock;
  // How the ring reaches a member (its connection): `offer` queues a message
  // without payload, with a descriptor when valid, and is false when the
  // member cannot take it; `close` ends the member's connection. Both are
  // called with the ring's lock held and must not block.
  using Offer = std::function<bool(const MessageHeader& message, OwnedFd descriptor)>;
  using Close = std::function<void()>;

  SlotRing(Ring ring, size_t slotCount, size_t holdLimit, int leaseTimeoutMs);
  SlotRing(const SlotRing&) = delete;
  SlotRing& operator=(const SlotRing&) = delete;

  // A member, known by `key`, of receiver user `user`, gets this ring's
  // frames from its next publish() on. leave() forgets what it holds; the
  // slots it held get fresh memory before reuse, within the user's
  // allowance. Both are idempotent.
  void join(const void* key, uint32_t user, Offer offer, Close close);
  void leave(const void* key);
  bool anyMember();

  struct Reservation {
    uint32_t slot = 0;
    uint64_t sequence = 0;
    uint8_t* data = nullptr;  // the slot: SlotLayout applies
  };
  // A slot for a frame of `payloadBytes`, its sequence begun. False when no
  // memory could be made. Every reserve() ends in publish() or cancel().
  bool reserve(uint64_t payloadBytes, Reservation& out);
  // The frame is whole in the slot: announce it to every member.
  void publish(const Reservation& reservation);
  void cancel(const Reservation& reservation);

  // Member `key` is done with frame `sequence` of `slot`. False when it does
  // not hold that frame: the member broke the protocol.
  bool release(const void* key, uint32_t slot, uint64_t sequence);
  // Closes every member that has held a frame longer than the lease
  // timeout, and shrinks free slots beyond what recent frames needed (may
  // make memory without holding the ring's lock).
  void expire();

  // For tests: slots that have memory now, and the bytes of memory given to
  // `user` that the ring has let go since.
  size_t mappedSlots();
  uint64_t retiredBytes(uint32_t user);

 private:
  struct Held {
    uint32_t slot;
    uint64_t sequence;
    Clock::time_point since;
  };
  struct Member {
    const void* key = nullptr;
    uint32_t user = 0;
    Offer offer;
    Close close;
    std::vector<Held> held;
    int pendingSlot = -1;
    uint64_t pendingSequence = 0;
    uint64_t knownGeneration[WireProtocol::maxSlots] = {};  // 0: never sent
  };
  struct Slot {
    std::unique_ptr<SlotBuffer> buffer;
    uint64_t generation = 0;  // of `buffer`, counted from 1
    uint64_t sequence = 0;
    uint64_t lastUse = 0;
    int holders = 0;  // members holding it or with it pending
    bool writing = false;
    bool tainted = false;           // someone may read the memory still
    std::vector<uint32_t> givenTo;  // receiver users sent `buffer`
  };
  // Memory let go while receiver users may still hold it: kept open by one
  // description of its own until nobody else holds it.
  struct Retired {
    OwnedFd probe;
    uint64_t bytes = 0;
    std::vector<uint32_t> users;
  };

  // All need `mutex`.
  Member* find(const void* key);
  void forget(Member& member);
  int freeSlot(uint64_t bufferBytes);
  void announce(Member& member, uint32_t slot);
  bool offerBuffer(Member& member, uint32_t slot);
  uint64_t heldBy(uint32_t user) const;
  // Whether the slot's memory may be let go within every given user's
  // allowance; letGo() takes it out of the slot, counting it for them.
  bool mayLetGo(const Slot& slot) const;
  std::unique_ptr<SlotBuffer> letGo(Slot& slot);
  // Forgets retired memory that no receiver maps any more.
  void reap();
  void shrink();  // takes `mutex` itself

  const Ring ring;
  const size_t holdLimit;
  const std::chrono::milliseconds leaseTimeout;
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<Member> members;
  std::vector<Retired> retired;  // at most an allowance per receiver user
  uint64_t largestSlot = 0;      // bytes of the largest slot made
  uint64_t nextSequence = 0;
  uint64_t useCount = 0;
  RecentLargest framesNeeded;  // bytes of the slots frames needed lately
};

}  // namespace kestrel::ndi
