#include "ReceiveConversion.h"

#include <cstring>

#include "ColorConversion.h"
#include "NDIlib.h"
#include "SlotLayout.h"

namespace kestrel::ndi {

bool ReceiveConversion::toQueued(ReceivedMessage& message, int colorFormat, FramePool& pool,
                                 VideoDecompressor& decompressor, QueuedFrame& out) {
  if (message.header.type == MessageType::compressedVideo &&
      !decompressor.toRaw(message, ColorConversion::deliveredFourCC(colorFormat, message.header.fourCC),
                          pool))
    return false;
  const MessageHeader& h = message.header;
  if (h.type != MessageType::video && h.type != MessageType::audio && h.type != MessageType::metadata)
    return false;
  out = QueuedFrame{};
  out.header = h;
  FrameRef buffer = std::move(message.payload);
  if (!buffer) {
    buffer = pool.acquire(1);
    buffer->data()[0] = 0;
    buffer->size = 0;
  }
  if (h.type != MessageType::metadata) out.textOffset = size_t(h.payloadBytes) - h.textBytes;
  if (h.type != MessageType::video) {
    out.buffer = std::move(buffer);
    return true;
  }
  out.fourCC = ColorConversion::deliveredFourCC(colorFormat, h.fourCC);
  if (out.fourCC == h.fourCC) {
    out.buffer = std::move(buffer);
  } else if (ColorConversion::swapsInPlace(h.fourCC, out.fourCC)) {
    ColorConversion::swapRedBlue(buffer->data(), size_t(h.xres) * size_t(h.yres));
    out.buffer = std::move(buffer);
  } else {
    const size_t pixelBytes = WireProtocol::pictureBytes(out.fourCC, h.xres, h.yres);
    auto converted = pool.acquire(pixelBytes + h.textBytes + 1);
    ColorConversion::convertPicture(buffer->data(), h.fourCC, out.fourCC, converted->data(), h.xres, h.yres);
    std::memcpy(converted->data() + pixelBytes, buffer->data() + out.textOffset, h.textBytes + 1);
    converted->size = pixelBytes + h.textBytes;
    out.textOffset = pixelBytes;
    out.buffer = std::move(converted);
  }
  return true;
}

bool ReceiveConversion::fromSlot(QueuedFrame& frame, int colorFormat, FramePool& pool) {
  const MessageHeader& h = frame.header;
  if (h.type != MessageType::video) return true;
  frame.fourCC = ColorConversion::deliveredFourCC(colorFormat, h.fourCC);
  if (frame.fourCC == h.fourCC) return true;
  const uint8_t* src = frame.buffer->data();
  const size_t pixelBytes = WireProtocol::pictureBytes(frame.fourCC, h.xres, h.yres);
  FrameRef converted = pool.acquire(pixelBytes + h.textBytes + 1);
  if (ColorConversion::swapsInPlace(h.fourCC, frame.fourCC))
    ColorConversion::copySwappingRedBlue(src, converted->data(), h.xres, h.yres);
  else
    ColorConversion::convertPicture(src, h.fourCC, frame.fourCC, converted->data(), h.xres, h.yres);
  std::memcpy(converted->data() + pixelBytes, src + frame.textOffset, h.textBytes);
  converted->data()[pixelBytes + h.textBytes] = 0;
  if (!SlotLayout::unchanged(frame.slot, frame.sequence)) return false;
  converted->size = pixelBytes + h.textBytes;
  frame.textOffset = pixelBytes;
  frame.buffer = std::move(converted);
  frame.slot = nullptr;
  return true;
}

}  // namespace kestrel::ndi
