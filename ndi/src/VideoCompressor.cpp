#include "VideoCompressor.h"

#include <cstring>

#include "CompressedFrame.h"
#include "VideoEncoder.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

VideoCompressor::VideoCompressor() = default;
VideoCompressor::~VideoCompressor() = default;

FrameRef VideoCompressor::compress(const OutgoingFrames::Video& video, VideoLevel level, FramePool& pool) {
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<codec::VideoEncoder>& encoder = level == VideoLevel::preview ? preview : full;
  if (!encoder)
    encoder = std::make_unique<codec::VideoEncoder>(
        codec::EncoderSettings{quality, level == VideoLevel::preview, 0});
  const MessageHeader& h = video.header;
  const codec::SourcePicture picture{video.rows, video.strideBytes, h.fourCC, h.xres, h.yres};
  if (!encoder->encode(picture, encoded)) return {};
  codec::CompressedFrame::Layout layout;
  codec::CompressedFrame::readHeader(encoded.data(), encoded.size(), layout);

  MessageHeader header = h;
  header.type = MessageType::compressedVideo;
  header.xres = layout.width;
  header.yres = layout.height;
  header.payloadBytes = encoded.size() + h.textBytes;
  const size_t total = WireProtocol::headerBytes + size_t(header.payloadBytes);
  FrameRef message = pool.acquire(total);
  uint8_t* at = message->data();
  WireProtocol::encode(header, at);
  std::memcpy(at + WireProtocol::headerBytes, encoded.data(), encoded.size());
  if (h.textBytes > 0) std::memcpy(at + WireProtocol::headerBytes + encoded.size(), video.text, h.textBytes);
  message->size = total;
  message->publishReady(total);
  return message;
}

}  // namespace kestrel::ndi
