#include "SlotRing.h"

#include <fcntl.h>

#include <algorithm>

#include "SlotLayout.h"

namespace kestrel::ndi {

SlotRing::SlotRing(Ring ringIn, size_t slotCount, size_t holdLimitIn, int leaseTimeoutMs)
    : ring(ringIn),
      holdLimit(holdLimitIn),
      leaseTimeout(leaseTimeoutMs),
      slots(std::min<size_t>(slotCount, WireProtocol::maxSlots)) {
  members.reserve(64);
}

SlotRing::Member* SlotRing::find(const void* key) {
  for (Member& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

void SlotRing::join(const void* key, uint32_t user, Offer offer, Close close) {
  std::lock_guard<std::mutex> lock(mutex);
  if (find(key)) return;
  Member member;
  member.key = key;
  member.user = user;
  member.offer = std::move(offer);
  member.close = std::move(close);
  member.held.reserve(holdLimit + 1);
  members.push_back(std::move(member));
}

void SlotRing::forget(Member& member) {
  for (const Held& h : member.held) {
    --slots[h.slot].holders;
    slots[h.slot].tainted = true;
  }
  if (member.pendingSlot >= 0) --slots[size_t(member.pendingSlot)].holders;  // never sent: still clean
  member = std::move(members.back());
  members.pop_back();
}

void SlotRing::leave(const void* key) {
  std::lock_guard<std::mutex> lock(mutex);
  if (Member* m = find(key)) forget(*m);
}

bool SlotRing::anyMember() {
  std::lock_guard<std::mutex> lock(mutex);
  return !members.empty();
}

size_t SlotRing::mappedSlots() {
  std::lock_guard<std::mutex> lock(mutex);
  size_t n = 0;
  for (const Slot& s : slots) n += s.buffer != nullptr;
  return n;
}

uint64_t SlotRing::retiredBytes(uint32_t user) {
  std::lock_guard<std::mutex> lock(mutex);
  return heldBy(user);
}

uint64_t SlotRing::heldBy(uint32_t user) const {
  uint64_t bytes = 0;
  for (const Retired& r : retired)
    if (std::find(r.users.begin(), r.users.end(), user) != r.users.end()) bytes += r.bytes;
  return bytes;
}

bool SlotRing::mayLetGo(const Slot& slot) const {
  if (!slot.buffer) return true;
  const uint64_t allowance = uint64_t(slots.size()) * largestSlot;
  for (const uint32_t user : slot.givenTo)
    if (heldBy(user) + slot.buffer->bytes() > allowance) return false;
  return true;
}

std::unique_ptr<SlotBuffer> SlotRing::letGo(Slot& slot) {
  if (slot.buffer && !slot.givenTo.empty()) {
    Retired r;
    r.probe = slot.buffer->openReadOnly();
    r.bytes = slot.buffer->bytes();
    r.users = std::move(slot.givenTo);
    // Without a probe nobody can tell when it is gone: it stays counted.
    retired.push_back(std::move(r));
  }
  slot.givenTo.clear();
  return std::move(slot.buffer);
}

int SlotRing::freeSlot(uint64_t bufferBytes) {
  // A free slot whose memory is clean and large enough, used most recently:
  // its pages are the ones already touched.
  int best = -1, other = -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot& s = slots[i];
    if (s.writing || s.holders > 0) continue;
    if (s.buffer && !s.tainted && s.buffer->bytes() >= bufferBytes) {
      if (best < 0 || s.lastUse > slots[size_t(best)].lastUse) best = int(i);
    } else if (other < 0 || (s.buffer != nullptr && slots[size_t(other)].buffer == nullptr)) {
      other = int(i);  // replacing memory keeps the sum the same; a slot without adds to it
    }
  }
  return best >= 0 ? best : other;
}

bool SlotRing::reserve(uint64_t payloadBytes, Reservation& out) {
  const uint64_t bufferBytes = SlotLayout::bufferBytesFor(payloadBytes);
  std::unique_lock<std::mutex> lock(mutex);
  framesNeeded.note(bufferBytes);
  int chosen = freeSlot(bufferBytes);
  if (chosen < 0) {
    // Frames that only wait for a member at its limit are given up first.
    for (Member& m : members) {
      if (m.pendingSlot < 0) continue;
      --slots[size_t(m.pendingSlot)].holders;
      m.pendingSlot = -1;
    }
    chosen = freeSlot(bufferBytes);
  }
  if (chosen < 0) {
    // Out of slots: whoever still holds the oldest frame is too slow.
    int oldest = -1;
    for (size_t i = 0; i < slots.size(); ++i)
      if (!slots[i].writing && (oldest < 0 || slots[i].sequence < slots[size_t(oldest)].sequence))
        oldest = int(i);
    if (oldest < 0) return false;  // every slot is being written by other threads
    for (size_t i = members.size(); i-- > 0;) {
      Member& m = members[i];
      const bool holds = std::any_of(m.held.begin(), m.held.end(),
                                     [&](const Held& h) { return h.slot == uint32_t(oldest); });
      if (!holds) continue;
      m.close();
      forget(m);
    }
    chosen = oldest;
  }
  Slot& slot = slots[size_t(chosen)];
  slot.writing = true;
  out.slot = uint32_t(chosen);
  out.sequence = ++nextSequence;
  // Over the allowance, memory its receivers let go of since the last
  // expire() counts no more: only memory still mapped is rewritten in place.
  if (slot.tainted && !mayLetGo(slot)) reap();
  if (!slot.buffer || (slot.tainted && mayLetGo(slot))) {
    // The old memory goes now (a receiver that still maps it keeps its own
    // copy of the pages); the new is made without the lock.
    std::unique_ptr<SlotBuffer> old = letGo(slot);
    lock.unlock();
    old.reset();
    std::unique_ptr<SlotBuffer> fresh = SlotBuffer::tryCreate(size_t(bufferBytes));
    lock.lock();
    if (!fresh) {
      slot.writing = false;
      return false;
    }
    slot.buffer = std::move(fresh);
    ++slot.generation;
  } else if (slot.buffer->bytes() < bufferBytes) {
    // Longer in the same file: whoever holds it holds no more files. Made
    // without the lock; `writing` keeps the slot to this thread.
    SlotBuffer* buffer = slot.buffer.get();
    lock.unlock();
    const bool grown = buffer->grow(size_t(bufferBytes));
    lock.lock();
    if (!grown) {
      slot.writing = false;
      return false;
    }
    ++slot.generation;
  }
  // Rewritten in place beyond the allowance: the old holder's reads fail
  // the sequence check.
  slot.tainted = false;
  largestSlot = std::max<uint64_t>(largestSlot, slot.buffer->bytes());
  out.data = slot.buffer->data();
  lock.unlock();
  SlotLayout::beginWrite(out.data, out.sequence);
  return true;
}

void SlotRing::cancel(const Reservation& reservation) {
  std::lock_guard<std::mutex> lock(mutex);
  slots[reservation.slot].writing = false;
}

bool SlotRing::offerBuffer(Member& member, uint32_t index) {
  const Slot& slot = slots[index];
  MessageHeader buffer;
  buffer.type = MessageType::slotBuffer;
  buffer.ring = ring;
  buffer.slot = index;
  buffer.bufferBytes = slot.buffer->bytes();
  // A description of its own, not a copy of a shared one: the probe of
  // letGo() tells when every member let it go.
  OwnedFd copy = slot.buffer->openReadOnly();
  if (!copy || !member.offer(buffer, std::move(copy))) return false;
  member.knownGeneration[index] = slot.generation;
  std::vector<uint32_t>& given = slots[index].givenTo;
  if (std::find(given.begin(), given.end(), member.user) == given.end()) given.push_back(member.user);
  return true;
}

void SlotRing::announce(Member& member, uint32_t index) {
  Slot& slot = slots[index];
  if (member.knownGeneration[index] != slot.generation && !offerBuffer(member, index)) return;
  MessageHeader frame;
  frame.type = MessageType::slotFrame;
  frame.ring = ring;
  frame.slot = index;
  frame.sequence = slot.sequence;
  if (!member.offer(frame, OwnedFd())) return;
  member.held.push_back({index, slot.sequence, Clock::now()});
  ++slot.holders;
}

void SlotRing::publish(const Reservation& reservation) {
  SlotLayout::endWrite(reservation.data, reservation.sequence);
  std::lock_guard<std::mutex> lock(mutex);
  Slot& slot = slots[reservation.slot];
  slot.writing = false;
  slot.sequence = reservation.sequence;
  slot.lastUse = ++useCount;
  for (Member& m : members) {
    if (m.held.size() < holdLimit) {
      announce(m, reservation.slot);
      continue;
    }
    if (m.pendingSlot >= 0) --slots[size_t(m.pendingSlot)].holders;
    m.pendingSlot = int(reservation.slot);
    m.pendingSequence = reservation.sequence;
    ++slot.holders;
  }
}

bool SlotRing::release(const void* key, uint32_t index, uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex);
  Member* m = find(key);
  if (!m) return true;  // it left already, or was dropped: nothing to count
  auto it = std::find_if(m->held.begin(), m->held.end(),
                         [&](const Held& h) { return h.slot == index && h.sequence == sequence; });
  if (it == m->held.end()) return false;
  *it = m->held.back();
  m->held.pop_back();
  --slots[index].holders;
  if (m->pendingSlot >= 0) {
    const uint32_t pending = uint32_t(m->pendingSlot);
    m->pendingSlot = -1;
    --slots[pending].holders;
    // Still the same frame: a slot with it pending was not rewritten.
    if (slots[pending].sequence == m->pendingSequence) announce(*m, pending);
  }
  return true;
}

void SlotRing::expire() {
  {
    const Clock::time_point limit = Clock::now() - leaseTimeout;
    std::lock_guard<std::mutex> lock(mutex);
    reap();
    for (Member& m : members)
      for (const Held& h : m.held)
        if (h.since < limit) {
          m.close();  // its reader thread then calls leave()
          break;
        }
  }
  shrink();
}

void SlotRing::reap() {
  retired.erase(
      std::remove_if(retired.begin(), retired.end(),
                     [](const Retired& r) { return r.probe && SlotBuffer::soleHolder(r.probe.get()); }),
      retired.end());
}

void SlotRing::shrink() {
  std::vector<uint32_t> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex);
    framesNeeded.note(0);
    const uint64_t need = framesNeeded.largest();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (!s.buffer || s.writing || s.holders > 0 || s.buffer->bytes() <= 2 * need + SlotLayout::unitBytes ||
          !mayLetGo(s))
        continue;
      s.writing = true;  // nobody reserves it meanwhile
      chosen.push_back(uint32_t(i));
    }
  }
  for (const uint32_t index : chosen) {
    // As in reserve(): the memory is made without the lock.
    std::unique_ptr<SlotBuffer> small = SlotBuffer::tryCreate(SlotLayout::unitBytes);
    std::unique_ptr<SlotBuffer> old;
    std::lock_guard<std::mutex> lock(mutex);
    Slot& slot = slots[index];
    slot.writing = false;
    old = letGo(slot);  // unmapped after the lock, the receivers told first
    slot.buffer = std::move(small);
    slot.tainted = false;
    ++slot.generation;
    if (!slot.buffer) continue;  // no memory now: the slot is made anew when next used
    // Members that map the old memory map the small one instead and let the
    // old go; no member holds a frame of this slot, so each takes it.
    for (Member& m : members)
      if (m.knownGeneration[index] != 0) offerBuffer(m, index);
  }
}

}  // namespace kestrel::ndi
