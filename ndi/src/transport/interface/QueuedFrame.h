// A received frame on its way from a connection to the caller: what the
// receive queue holds, what shared slots lease out and what the vendor
// records point into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FramePool.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

// One frame ready for capture. `buffer` holds the payload as delivered,
// followed by a NUL: in a pooled buffer, or leased in a shared slot.
struct QueuedFrame {
  MessageHeader header;
  uint32_t fourCC = 0;  // video: as delivered, which may differ from header.fourCC
  size_t textOffset = 0;
  FrameRef buffer;
  const uint8_t* slot = nullptr;  // the slot of a leased payload (SlotLayout), else null
  uint64_t sequence = 0;          // the frame the slot must still hold
  int64_t queuedAtNs = 0;         // steady clock, set by the receive queue
};

}  // namespace kestrel::ndi
