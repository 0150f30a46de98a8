// Packs questions and records into as many DNS messages as they need, each
// within `limitBytes` as encoded (names compressed), and hands each to
// `send` with its bytes: nothing is dropped for want of room. An item too
// large for a message of its own goes alone, as long as it encodes at all.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "DnsMessage.h"

namespace kestrel::ndi::discovery {

class DnsPacker {
 public:
  // A datagram that fits an Ethernet frame unfragmented.
  static constexpr size_t datagramBytes = 1472;
  using Send = std::function<void(DnsMessage& message, const std::vector<uint8_t>& bytes)>;

  // `first` is the first message as it begins, sent even when nothing is
  // added; `next` begins each later one (id, flags, questions repeated) and is
  // sent only with something added. `continuedFlags` are set on every message but the last (TC
  // for known answers continued, RFC 6762 §7.2).
  DnsPacker(DnsMessage first, DnsMessage next, uint16_t continuedFlags, Send send,
            size_t limitBytes = datagramBytes);

  void question(const DnsQuestion& q);
  void answer(const DnsRecord& r);
  void additional(const DnsRecord& r);
  // Sends the last message (see above).
  void finish();

 private:
  template <typename Item>
  void add(std::vector<Item> DnsMessage::*section, const Item& item);
  bool holdsMore() const;

  DnsMessage next;
  uint16_t continuedFlags;
  Send send;
  size_t limitBytes;
  DnsMessage current;
  size_t startItems;  // items of `current` that do not make it worth sending
  std::vector<uint8_t> bytes;
};

}  // namespace kestrel::ndi::discovery
