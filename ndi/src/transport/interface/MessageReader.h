// Reads whole protocol messages from a byte stream into pooled buffers.
//
// `Source` is anything with `bool readExact(void* dst, size_t bytes, int
// firstByteTimeoutMs, int stallTimeoutMs)` (SocketStream, or a memory stream
// in tests and fuzzers). The
// header is checked completely, including which message types this side
// accepts, before the payload buffer is taken from the pool.
#pragma once

#include <cstdint>
#include <memory>

#include "FramePool.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

struct ReceivedMessage {
  MessageHeader header;
  // payloadBytes bytes followed by one NUL, so trailing text is a C string.
  // Null for messages without payload.
  FrameRef payload;
};

class MessageReader {
 public:
  enum class Result { message, closed, invalid };

  // `acceptedTypes`: a mask of messageBit() values, usually
  // WireProtocol::acceptedBy() of the reading side.
  MessageReader(FramePool& pool, uint32_t acceptedTypes) : pool(pool), accepted(acceptedTypes) {}

  // Blocks until one message is read. The first byte may take `idleTimeoutMs`
  // (negative: no limit), every later stretch without progress at most
  // `stallTimeoutMs`. `closed`: the stream ended, failed or timed out;
  // `invalid`: the peer broke the protocol (`reason` says how). Throws
  // std::bad_alloc when a valid payload does not fit in memory.
  template <class Source>
  Result read(Source& source, int idleTimeoutMs, int stallTimeoutMs, ReceivedMessage& out) {
    uint8_t bytes[WireProtocol::headerBytes];
    if (!source.readExact(bytes, sizeof bytes, idleTimeoutMs, stallTimeoutMs)) return Result::closed;
    reason = WireProtocol::decode(bytes, out.header);
    if (reason) return Result::invalid;
    if ((accepted & messageBit(out.header.type)) == 0) {
      reason = "message type not accepted here";
      return Result::invalid;
    }
    out.payload.reset();
    if (out.header.payloadBytes == 0) return Result::message;
    const size_t payloadBytes = size_t(out.header.payloadBytes);
    out.payload = pool.acquire(payloadBytes + 1);
    if (!source.readExact(out.payload->data(), payloadBytes, stallTimeoutMs, stallTimeoutMs)) {
      out.payload.reset();
      return Result::closed;
    }
    out.payload->data()[payloadBytes] = 0;
    out.payload->size = payloadBytes;
    return Result::message;
  }

  const char* reason = nullptr;

 private:
  FramePool& pool;
  uint32_t accepted;
};

}  // namespace kestrel::ndi
