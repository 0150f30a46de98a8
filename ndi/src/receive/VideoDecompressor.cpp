#include "VideoDecompressor.h"

#include <cstring>
#include <system_error>

#include "CompressedFrame.h"
#include "VideoDecoder.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

VideoDecompressor::VideoDecompressor() = default;
VideoDecompressor::~VideoDecompressor() = default;

bool VideoDecompressor::toRaw(ReceivedMessage& message, uint32_t deliverFourCC, FramePool& pool) {
  MessageHeader& h = message.header;
  if (h.type != MessageType::compressedVideo || !message.payload) return false;
  const uint8_t* payload = message.payload->data();
  const size_t compressedBytes = size_t(h.payloadBytes) - h.textBytes;
  codec::CompressedFrame::Layout layout;
  if (codec::VideoDecoder::inspect(payload, compressedBytes, layout) != nullptr) return false;
  if (layout.fourCC != h.fourCC || layout.width != h.xres || layout.height != h.yres) return false;
  if (!decoder) {
    try {
      decoder = std::make_unique<codec::VideoDecoder>();
    } catch (const std::system_error&) {
      return false;  // no thread for it now; the next picture tries again
    }
  }
  // The bands' own headers too before the output buffer is taken.
  if (decoder->check(payload, compressedBytes, layout) != nullptr) return false;
  const uint32_t fourCC =
      codec::CompressedFrame::otherOrder(h.fourCC) == deliverFourCC ? deliverFourCC : h.fourCC;
  const size_t pixelBytes = WireProtocol::rowBytes(h.fourCC, h.xres) * size_t(h.yres);
  FrameRef raw = pool.acquire(pixelBytes + h.textBytes + 1);
  if (decoder->decode(payload, compressedBytes, fourCC, raw->data(), WireProtocol::rowBytes(h.fourCC, h.xres),
                      pixelBytes) != nullptr)
    return false;
  // The text and the NUL that the reader put after it.
  std::memcpy(raw->data() + pixelBytes, payload + compressedBytes, size_t(h.textBytes) + 1);
  raw->size = pixelBytes + h.textBytes;
  h.type = MessageType::video;
  h.fourCC = fourCC;
  h.payloadBytes = pixelBytes + h.textBytes;
  message.payload = std::move(raw);
  return true;
}

}  // namespace kestrel::ndi
