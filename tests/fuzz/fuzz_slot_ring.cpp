// A sender's ring under any sequence of what its receivers do: join, leave,
// release frames they hold or never had (as decoded slotRelease messages),
// stop taking messages, hold frames past their lease. Whatever they do, the
// ring must never hand out for writing a slot that a receiver still in the
// ring holds, never count a receiver above its limit, never map more slots
// than it has, and never count more memory let go for a receiver user (the
// first member keeps every descriptor) than its allowance.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "SlotLayout.h"
#include "SlotRing.h"
#include "WireProtocol.h"

using namespace kestrel::ndi;

namespace {

constexpr size_t slotCount = 4;
constexpr size_t holdLimit = 3;
constexpr size_t memberCount = 3;

struct Member {
  bool joined = false;
  bool full = false;
  bool closed = false;  // by the ring; its connection then leaves, as here before the next step
  std::vector<std::pair<uint32_t, uint64_t>> held;  // announced, not released
};

struct Bytes {
  const uint8_t* at;
  size_t left;
  uint8_t next() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input{data, size};
  SlotRing ring(Ring::video, slotCount, holdLimit, 0 /* every lease is old at once */);
  Member members[memberCount];
  std::vector<OwnedFd> kept;  // by the first member, a hoarder
  uint64_t largest = 0;
  auto join = [&](size_t m) {
    members[m].joined = true;
    members[m].held.clear();
    ring.join(
        &members[m], uint32_t(m),
        [&, m](const MessageHeader& message, OwnedFd fd) {
          if (members[m].full || members[m].closed) return false;
          if (m == 0 && fd) kept.push_back(std::move(fd));
          if (message.type == MessageType::slotFrame)
            members[m].held.push_back({message.slot, message.sequence});
          if (members[m].held.size() > holdLimit) std::abort();
          return true;
        },
        [&, m] { members[m].closed = true; });
  };
  while (input.left > 0) {
    for (size_t user = 0; user < memberCount; ++user)
      if (ring.retiredBytes(uint32_t(user)) > slotCount * largest) std::abort();
    for (Member& member : members) {
      if (!member.closed) continue;
      ring.leave(&member);  // dropped: the ring may reuse what it held
      member = Member{};
    }
    const uint8_t op = input.next();
    const size_t m = (op >> 4) % memberCount;
    switch (op % 6) {
      case 0: {
        SlotRing::Reservation r;
        const uint64_t bytes = uint64_t(input.next()) * 1024;
        if (!ring.reserve(bytes, r)) break;
        largest = std::max(largest, SlotLayout::bufferBytesFor(bytes));
        for (const Member& member : members)
          for (const auto& h : member.held)
            if (member.joined && !member.closed && h.first == r.slot) std::abort();  // rewriting a held slot
        ring.publish(r);
        break;
      }
      case 1:
        if (!members[m].joined) join(m);
        break;
      case 2:
        ring.leave(&members[m]);
        members[m].joined = false;
        members[m].held.clear();
        break;
      case 3: {
        // A release message as a receiver would send it, decoded by the table's rules.
        MessageHeader release;
        release.type = MessageType::slotRelease;
        Member& member = members[m];
        const uint8_t pick = input.next();
        if (!member.held.empty() && pick < 200) {
          release.slot = member.held[pick % member.held.size()].first;
          release.sequence = member.held[pick % member.held.size()].second;
        } else {
          release.slot = input.next();
          release.sequence = input.next();
        }
        uint8_t bytes[WireProtocol::headerBytes];
        WireProtocol::encode(release, bytes);
        MessageHeader decoded;
        if (WireProtocol::decode(bytes, decoded) != nullptr) break;
        const auto it =
            std::find(member.held.begin(), member.held.end(), std::make_pair(decoded.slot, decoded.sequence));
        const bool held = it != member.held.end();
        if (held) member.held.erase(it);  // first: the release may bring a pending frame at once
        const bool accepted = ring.release(&member, decoded.slot, decoded.sequence);
        if (member.joined && !member.closed && accepted != held) std::abort();
        break;
      }
      case 4:
        members[m].full = !members[m].full;
        break;
      case 5:
        if (input.next() < 16) ring.expire();
        break;
    }
    if (ring.mappedSlots() > slotCount) std::abort();
  }
  return 0;
}
