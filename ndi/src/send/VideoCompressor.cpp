#include "VideoCompressor.h"

#include <cstring>

#include "CompressedFrame.h"
#include "VideoEncoder.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

VideoCompressor::VideoCompressor() = default;
VideoCompressor::~VideoCompressor() = default;

namespace {

FrameRef message(const OutgoingFrames::Video& video, const std::vector<uint8_t>& payload, FramePool& pool) {
  codec::CompressedFrame::Layout layout;
  codec::CompressedFrame::readHeader(payload.data(), payload.size(), layout);
  const MessageHeader& h = video.header;
  MessageHeader header = h;
  header.type = MessageType::compressedVideo;
  header.xres = layout.width;
  header.yres = layout.height;
  header.payloadBytes = payload.size() + h.textBytes;
  const size_t total = WireProtocol::headerBytes + size_t(header.payloadBytes);
  FrameRef out = pool.acquire(total);
  uint8_t* at = out->data();
  WireProtocol::encode(header, at);
  std::memcpy(at + WireProtocol::headerBytes, payload.data(), payload.size());
  if (h.textBytes > 0) std::memcpy(at + WireProtocol::headerBytes + payload.size(), video.text, h.textBytes);
  out->size = total;
  out->publishReady(total);
  return out;
}

}  // namespace

void VideoCompressor::compress(const OutgoingFrames::Video& video, unsigned levels, FramePool& pool,
                               FrameRef& full, FrameRef& preview) {
  const bool wantFull = (levels & levelBit(VideoLevel::full)) != 0;
  const bool wantPreview = (levels & levelBit(VideoLevel::preview)) != 0;
  if (!wantFull && !wantPreview) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (!encoder) encoder = std::make_unique<codec::VideoEncoder>(codec::EncoderSettings{quality, 0});
  const MessageHeader& h = video.header;
  const codec::SourcePicture picture{video.rows, video.strideBytes, h.fourCC, h.xres, h.yres};
  if (!encoder->encodeLevels(picture, wantFull ? &fullPayload : nullptr,
                             wantPreview ? &previewPayload : nullptr))
    return;
  if (wantFull) full = message(video, fullPayload, pool);
  if (wantPreview) preview = message(video, previewPayload, pool);
}

}  // namespace kestrel::ndi
