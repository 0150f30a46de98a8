// Reads whole protocol messages from a byte stream into pooled buffers.
//
// `Source` is anything with `bool readExact(void* dst, size_t bytes, int
// firstByteTimeoutMs, int stallTimeoutMs)` (SocketStream, or a memory stream
// in tests and fuzzers). The
// header is checked completely, including which message types this side
// accepts, before the payload buffer is taken from the pool. An audio
// message beyond the reader's bound (AudioBound) is read in part: the first
// samples of every channel up to the bound and its text are kept, the rest
// is read past in a small scratch buffer, so no sender sets the size of what
// the reader holds.
#pragma once

#include <algorithm>
#include <cmath>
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
  // Audio: samples were left out (the header says how many were kept).
  bool cut = false;
};

// The most of one audio message a reader keeps: per channel at most
// `seconds` at the message's own rate, and at most `bytes` of samples in all.
// Zero: no bound.
struct AudioBound {
  double seconds = 0;
  uint64_t bytes = 0;

  // Samples per channel kept of a message of `header`: at least one.
  int32_t keptSamples(const MessageHeader& header) const {
    double most = double(header.samples);
    if (seconds > 0) most = std::min(most, std::ceil(seconds * header.sampleRate));
    if (bytes > 0 && header.channels > 0)
      most = std::min(most, double(bytes / (uint64_t(header.channels) * sizeof(float))));
    return std::max<int32_t>(std::min<int32_t>(header.samples, 1), int32_t(most));
  }
};

class MessageReader {
 public:
  enum class Result { message, closed, invalid };

  // `acceptedTypes`: a mask of messageBit() values, usually
  // WireProtocol::acceptedBy() of the reading side.
  MessageReader(FramePool& pool, uint32_t acceptedTypes, AudioBound audioBound = {})
      : pool(pool), accepted(acceptedTypes), audioBound(audioBound) {}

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
    out.cut = false;
    if (out.header.payloadBytes == 0) return Result::message;
    if (out.header.type == MessageType::audio && audioBound.keptSamples(out.header) < out.header.samples)
      return readAudioPart(source, stallTimeoutMs, out);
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
  // Planar samples, channel after channel, then the text: each channel's
  // first kept samples, and the text, into a buffer of that size.
  template <class Source>
  Result readAudioPart(Source& source, int stallTimeoutMs, ReceivedMessage& out) {
    MessageHeader& h = out.header;
    const size_t kept = size_t(audioBound.keptSamples(h));
    const size_t keptBytes = kept * sizeof(float), skippedBytes = (size_t(h.samples) - kept) * sizeof(float);
    const size_t payloadBytes = size_t(h.channels) * keptBytes + h.textBytes;
    out.payload = pool.acquire(payloadBytes + 1);
    uint8_t* at = out.payload->data();
    bool whole = true;
    for (int32_t c = 0; c < h.channels && whole; ++c, at += keptBytes)
      whole = source.readExact(at, keptBytes, stallTimeoutMs, stallTimeoutMs) &&
              skip(source, skippedBytes, stallTimeoutMs);
    whole = whole && source.readExact(at, h.textBytes, stallTimeoutMs, stallTimeoutMs);
    if (!whole) {
      out.payload.reset();
      return Result::closed;
    }
    out.payload->data()[payloadBytes] = 0;
    out.payload->size = payloadBytes;
    h.samples = int32_t(kept);
    h.payloadBytes = payloadBytes;
    out.cut = true;
    return Result::message;
  }

  template <class Source>
  bool skip(Source& source, size_t bytes, int stallTimeoutMs) {
    uint8_t scratch[16384];
    while (bytes > 0) {
      const size_t part = std::min(bytes, sizeof scratch);
      if (!source.readExact(scratch, part, stallTimeoutMs, stallTimeoutMs)) return false;
      bytes -= part;
    }
    return true;
  }

  FramePool& pool;
  uint32_t accepted;
  AudioBound audioBound;
};

}  // namespace kestrel::ndi
