// Turns a message a receiver read into the frame it queues: video in the
// FourCC its colour format asks for (decoded first when it came compressed,
// converted into a pooled buffer, or reordered in place), audio and metadata
// as they came.
//
// Thread rule: runs on the connection thread; throws std::bad_alloc.
#pragma once

#include "FramePool.h"
#include "MessageReader.h"
#include "ReceiveQueue.h"
#include "VideoDecompressor.h"

namespace kestrel::ndi {

struct ReceiveConversion {
  // False for messages that carry no frame (keepalive) and for compressed
  // pictures that do not decode (that frame is dropped). Takes the payload
  // out of `message`.
  static bool toQueued(ReceivedMessage& message, int colorFormat, FramePool& pool,
                       VideoDecompressor& decompressor, QueuedFrame& out);
  // A frame leased in a shared slot: kept there when it is delivered as
  // sent, else converted into a pooled buffer and the lease let go. False
  // when the slot was rewritten during the conversion (the frame is dropped).
  static bool fromSlot(QueuedFrame& frame, int colorFormat, FramePool& pool);
};

}  // namespace kestrel::ndi
