#include "SlotViews.h"

#include "SlotLayout.h"

namespace kestrel::ndi {

std::shared_ptr<SlotViews> SlotViews::create(Release release) {
  return std::shared_ptr<SlotViews>(new SlotViews(std::move(release)));
}

size_t SlotViews::mappedSlots() const {
  size_t n = 0;
  for (const auto& ring : mappings)
    for (const auto& mapping : ring) n += mapping != nullptr;
  return n;
}

bool SlotViews::install(const MessageHeader& message, OwnedFd descriptor) {
  const size_t r = index(message.ring);
  const uint32_t ringSlots =
      message.ring == Ring::video ? WireProtocol::videoRingSlots : WireProtocol::audioRingSlots;
  if (message.slot >= ringSlots || leases[r][message.slot].busy.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const SlotMapping>& mapping = mappings[r][message.slot];
  const uint64_t replaced = mapping ? mapping->bytes() : 0;
  // Checked before anything is mapped: no sender makes this receiver map more.
  if (mappedBytes - replaced + message.bufferBytes > WireProtocol::maxMappedBytes) return false;
  try {
    mapping.reset();
    mappedBytes -= replaced;
    mapping = std::make_shared<const SlotMapping>(std::move(descriptor), size_t(message.bufferBytes));
    mappedBytes += mapping->bytes();
  } catch (...) {
    return false;
  }
  return true;
}

bool SlotViews::lease(const MessageHeader& message, const std::shared_ptr<SlotViews>& self,
                      QueuedFrame& out) {
  const size_t r = index(message.ring);
  const std::shared_ptr<const SlotMapping>& mapping = mappings[r][message.slot];
  Lease& lease = leases[r][message.slot];
  if (!mapping || lease.busy.load(std::memory_order_acquire)) return false;
  out = QueuedFrame{};
  if (!SlotLayout::readHeader(mapping->data(), mapping->bytes(), message.ring, message.sequence, out.header))
    return false;
  lease.busy.store(true, std::memory_order_relaxed);
  lease.keep = self;
  lease.mapping = mapping;
  lease.ring = message.ring;
  lease.slot = message.slot;
  lease.sequence = message.sequence;
  const size_t payloadBytes = size_t(out.header.payloadBytes);
  lease.buffer.rebind(const_cast<uint8_t*>(mapping->data()) + SlotLayout::payloadAt, payloadBytes);
  out.buffer = FrameRef::to(lease.buffer);
  out.fourCC = out.header.fourCC;
  out.textOffset = payloadBytes - out.header.textBytes;
  out.slot = mapping->data();
  out.sequence = message.sequence;
  return true;
}

void SlotViews::close() {
  for (auto& ring : mappings)
    for (auto& mapping : ring) mapping.reset();
  mappedBytes = 0;
}

void SlotViews::ended(FrameBuffer& buffer) {
  Lease& lease = *static_cast<Lease*>(buffer.owner);
  const Ring ring = lease.ring;
  const uint32_t slot = lease.slot;
  const uint64_t sequence = lease.sequence;
  std::shared_ptr<SlotViews> views = std::move(lease.keep);
  // Unmapped after the release, when this is the last holder.
  const std::shared_ptr<const SlotMapping> mapping = std::move(lease.mapping);
  // Free before the release goes out: the sender may announce this slot
  // again at once, and the connection thread takes the lease anew.
  lease.busy.store(false, std::memory_order_release);
  views->release(ring, slot, sequence);
}

}  // namespace kestrel::ndi
