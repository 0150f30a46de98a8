/*
 * Checks the caller's video, audio and metadata records and prepares them for the wire. Video is
 * only described: `checkVideo` fills a header and borrows the record's row and text pointers, so
 * that memory must stay valid until the picture is copied. Audio and metadata are copied at once
 * into a pooled message, header first and text last. The check methods return null for a usable
 * record, otherwise the reason for refusing it.
 */
#include "OutgoingFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "TimeBase.h"

namespace kestrel::ndi {

namespace {

// A record's stride: 0 means packed rows (or channels); a negative one counts
// as 0, which the caller's check against `packedBytes` then refuses.
size_t strideOrPacked(int strideBytes, size_t packedBytes) {
  return strideBytes == 0 ? packedBytes : size_t(std::max(strideBytes, 0));
}

}  // namespace

// Copies that accept a null source when there is nothing to copy, as records may carry one.
void copyRows(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows) {
  if (rowBytes == 0 || rows == 0) return;
  // A single row ignores its stride, which lets the callers below copy text with a stride of 0.
  if (strideBytes == rowBytes || rows == 1) {
    std::memcpy(dst, src, rowBytes * rows);
    return;
  }
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * rowBytes, src + r * strideBytes, rowBytes);
}

// `payloadBytes` must already include the text, and `textBytes` must not be negative, as it is
// narrowed to an unsigned 32-bit field.
MessageHeader OutgoingFrames::stampedHeader(MessageType type, size_t payloadBytes, long long textBytes,
                                            int64_t timecode) {
  MessageHeader header;
  header.type = type;
  header.payloadBytes = payloadBytes;
  header.textBytes = uint32_t(textBytes);
  header.timestamp = TimeBase::now100ns();
  // A synthesized timecode is the same clock reading as the timestamp, so the two are equal.
  header.timecode = timecode == NDIlib_send_timecode_synthesize ? header.timestamp : timecode;
  return header;
}

const char* OutgoingFrames::checkVideo(const NDIlib_video_frame_v2_t& f, Video& out) {
  const uint32_t fourCC = uint32_t(f.FourCC);
  if (f.xres < 0 || f.yres < 0) return "negative width or height";
  // Bounds both dimensions before the layout derives byte counts from them.
  if (f.xres > WireProtocol::maxDimension || f.yres > WireProtocol::maxDimension)
    return "wider or taller than 16384";
  // Asked separately, so that a failure of `of` below can be reported as a problem of the
  // dimensions.
  if (!PictureLayout::knownFourCC(fourCC)) return "unknown FourCC";
  if (!PictureLayout::of(fourCC, f.xres, f.yres, out.layout)) return "odd width or height for its FourCC";
  if (f.frame_rate_N <= 0 || f.frame_rate_D <= 0) return "frame rate not positive";
  if (f.frame_format_type < 0 || f.frame_format_type > 3) return "unknown frame format";
  out.rowBytes = out.layout.lineBytes();
  out.strideBytes = strideOrPacked(f.line_stride_in_bytes, out.rowBytes);
  if (!out.layout.strideFits(out.strideBytes)) return "line stride shorter than a row";
  out.pixelBytes = out.layout.packedBytes();
  // An empty picture may come with a null pointer.
  if (out.pixelBytes > 0 && !f.p_data) return "no pixel data";
  long long textBytes = WireProtocol::textBytes(f.p_metadata, 0);
  if (textBytes < 0) textBytes = 0;  // too long to send: the picture goes without it
  out.rows = f.p_data;
  out.text = textBytes > 0 ? f.p_metadata : nullptr;

  MessageHeader& h = out.header;
  h = stampedHeader(MessageType::video, out.pixelBytes + size_t(textBytes), textBytes, f.timecode);
  h.xres = f.xres;
  h.yres = f.yres;
  h.fourCC = fourCC;
  h.frameRateN = f.frame_rate_N;
  h.frameRateD = f.frame_rate_D;
  // NaN, infinite, zero and negative ratios are all sent as 0.
  h.aspectRatio =
      std::isfinite(f.picture_aspect_ratio) && f.picture_aspect_ratio > 0 ? f.picture_aspect_ratio : 0;
  h.frameFormat = f.frame_format_type;
  return nullptr;
}

const char* OutgoingFrames::checkAudio(const NDIlib_audio_frame_v2_t& f) {
  if (f.sample_rate <= 0 || f.sample_rate > WireProtocol::maxSampleRate) return "sample rate out of range";
  if (f.no_channels < 0 || f.no_channels > WireProtocol::maxChannels) return "channel count out of range";
  if (f.no_samples < 0 || f.no_samples > WireProtocol::maxSamples) return "sample count out of range";
  const size_t channelBytes = size_t(f.no_samples) * sizeof(float);
  if (strideOrPacked(f.channel_stride_in_bytes, channelBytes) < channelBytes)
    return "channel stride shorter than a channel";
  // Null samples are accepted when either the channel count or the sample count is 0.
  if (channelBytes * size_t(f.no_channels) != 0 && !f.p_data) return "no sample data";
  return nullptr;
}

// A refused record gives an empty reference and leaves `header` untouched. On success the caller
// also gets the header that was encoded, for sending the same payload another way.
FrameRef OutgoingFrames::encodeAudio(const NDIlib_audio_frame_v2_t& f, FramePool& pool,
                                     MessageHeader& header) {
  if (checkAudio(f)) return {};
  const size_t channelBytes = size_t(f.no_samples) * sizeof(float);
  const size_t strideBytes = strideOrPacked(f.channel_stride_in_bytes, channelBytes);
  const size_t sampleBytes = channelBytes * size_t(f.no_channels);
  long long textBytes = WireProtocol::textBytes(f.p_metadata, 0);
  // Text that is too long is left out, and the samples still go.
  if (textBytes < 0) textBytes = 0;
  header = stampedHeader(MessageType::audio, sampleBytes + size_t(textBytes), textBytes, f.timecode);
  header.sampleRate = f.sample_rate;
  header.channels = f.no_channels;
  header.samples = f.no_samples;

  const size_t total = WireProtocol::headerBytes + size_t(header.payloadBytes);
  FrameRef message = pool.acquire(total);
  uint8_t* at = message->data();
  WireProtocol::encode(header, at);
  at += WireProtocol::headerBytes;
  // Channels are packed one after another: 2 channels of 1600 samples take 6400 bytes each, so the
  // second starts at 6400 and the text at 12800.
  copyRows(at, reinterpret_cast<const uint8_t*>(f.p_data), channelBytes, strideBytes, size_t(f.no_channels));
  copyRows(at + sampleBytes, reinterpret_cast<const uint8_t*>(f.p_metadata), size_t(textBytes), 0, 1);
  message->size = total;
  return message;
}

const char* OutgoingFrames::checkMetadata(const NDIlib_metadata_frame_t& f) {
  return WireProtocol::textBytes(f.p_data, f.length) < 0 ? "text longer than the protocol allows" : nullptr;
}

FrameRef OutgoingFrames::encodeMetadata(const NDIlib_metadata_frame_t& f, FramePool& pool) {
  const long long textBytes = WireProtocol::textBytes(f.p_data, f.length);
  // Here the text is the whole payload, so text that is too long means no message at all.
  if (textBytes < 0) return {};
  const MessageHeader header = stampedHeader(MessageType::metadata, size_t(textBytes), textBytes, f.timecode);
  const size_t total = WireProtocol::headerBytes + size_t(textBytes);
  FrameRef message = pool.acquire(total);
  WireProtocol::encode(header, message->data());
  copyRows(message->data() + WireProtocol::headerBytes, reinterpret_cast<const uint8_t*>(f.p_data),
           size_t(textBytes), 0, 1);
  message->size = total;
  return message;
}

}  // namespace kestrel::ndi
