/*
 * Fills DNS messages by trial: each item is added and the whole message encoded again; when that
 * fails or exceeds the limit, what was there before is sent and the item opens a new message. The
 * last message waits for finish().
 */
#include "DnsPacker.h"

#include <utility>

namespace kestrel::ndi::discovery {

namespace {

size_t items(const DnsMessage& m) {
  return m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
}

}  // namespace

// With startItems at zero, the first message's own questions count as content, so it goes out even
// if nothing is added; one without items does not.
DnsPacker::DnsPacker(DnsMessage firstIn, DnsMessage nextIn, uint16_t flags, Send sendIn, size_t limit)
    : next(std::move(nextIn)),
      continuedFlags(flags),
      send(std::move(sendIn)),
      limitBytes(limit),
      current(std::move(firstIn)),
      startItems(0) {}

bool DnsPacker::holdsMore() const { return items(current) > startItems; }

template <typename Item>
void DnsPacker::add(std::vector<Item> DnsMessage::*section, const Item& item) {
  (current.*section).push_back(item);
  if (current.encode(bytes) && bytes.size() <= limitBytes) return;
  (current.*section).pop_back();
  if (holdsMore()) {
    // What fits goes now; the item starts the next message.
    current.flags |= continuedFlags;
    // Encoded again, since `bytes` comes from the attempt that included the item.
    if (current.encode(bytes)) send(current, bytes);
    current = next;
    startItems = items(current);
  }
  // Alone and still beyond the limit, it goes alone, larger.
  (current.*section).push_back(item);
}

void DnsPacker::question(const DnsQuestion& q) { add(&DnsMessage::questions, q); }
void DnsPacker::answer(const DnsRecord& r) { add(&DnsMessage::answers, r); }
void DnsPacker::additional(const DnsRecord& r) { add(&DnsMessage::additionals, r); }

void DnsPacker::finish() {
  if (!holdsMore()) return;
  // continuedFlags are not added here, as nothing follows.
  if (current.encode(bytes)) send(current, bytes);
  current = next;
  startItems = items(current);
}

}  // namespace kestrel::ndi::discovery
