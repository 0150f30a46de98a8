// The layout of one slot of shared memory and its sequence lock.
//
//   bytes 0..7     sequence written before the frame (its first store)
//   bytes 8..15    sequence written after the frame (its last store)
//   bytes 64..127  the frame's protocol header (a video or audio message)
//   bytes 128..    the frame's payload, as that message would carry it, then a NUL
//
// The sender writes a slot only while no receiver holds it; the two
// sequence numbers let a receiver prove so for what it read: a slot holds
// frame S whole when it reads S in the second field, then the frame, then S
// in the first. A sender killed mid-frame leaves the first field ahead.
//
// Thread rule: plain functions on memory that other processes share; the
// stores and loads of the sequence fields are atomic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WireProtocol.h"

namespace kestrel::ndi {

struct SlotLayout {
  static constexpr size_t headerAt = 64;
  static constexpr size_t payloadAt = 128;
  static constexpr size_t unitBytes = WireProtocol::slotUnitBytes;

  // Bytes of a slot buffer for a payload of `payloadBytes` and its NUL: whole units.
  static uint64_t bufferBytesFor(uint64_t payloadBytes);

  // Writer: brackets the writing of the header and payload.
  static void beginWrite(uint8_t* slot, uint64_t sequence);
  static void endWrite(uint8_t* slot, uint64_t sequence);

  // Reader: whether `slot` (of `slotBytes` mapped bytes) holds frame
  // `sequence` whole; copies its header into `header` and checks it as a
  // message of `ring`'s kind that fits the slot.
  static bool readHeader(const uint8_t* slot, size_t slotBytes, Ring ring, uint64_t sequence,
                         MessageHeader& header);
  // Reader, after reading the payload: still frame `sequence`, never rewritten meanwhile.
  static bool unchanged(const uint8_t* slot, uint64_t sequence);
};

}  // namespace kestrel::ndi
