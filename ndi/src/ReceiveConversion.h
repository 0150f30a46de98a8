// Turns a message a receiver read into the frame it queues: video in the
// FourCC its colour format asks for (converted into a pooled buffer, or
// reordered in place), audio and metadata as they came.
//
// Thread rule: runs on the connection thread; throws std::bad_alloc.
#pragma once

#include "FramePool.h"
#include "MessageReader.h"
#include "ReceiveQueue.h"

namespace kestrel::ndi {

struct ReceiveConversion {
  // False for messages that carry no frame (keepalive). Takes the payload
  // out of `message`.
  static bool toQueued(ReceivedMessage& message, int colorFormat, FramePool& pool, QueuedFrame& out);
};

}  // namespace kestrel::ndi
