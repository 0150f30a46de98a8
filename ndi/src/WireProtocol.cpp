#include "WireProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "NDIlib.h"

namespace kestrel::ndi {

namespace {

// Field offsets inside the header. Slots 20..47 are shared by the message
// types; a slot that a type does not use must be zero.
enum : size_t {
  atMagic = 0,
  atVersion = 4,
  atType = 6,
  atPayload = 8,
  atText = 16,
  atSlot0 = 20,  // video xres, audio sample rate, hello bandwidth, tally bits
  atSlot1 = 24,  // video yres, audio channels
  atSlot2 = 28,  // video FourCC, audio samples
  atSlot3 = 32,  // video frame rate N
  atSlot4 = 36,  // video frame rate D
  atSlot5 = 40,  // video aspect ratio (IEEE bits)
  atSlot6 = 44,  // video frame format
  atTimecode = 48,
  atTimestamp = 56,
};

void put16(uint8_t* dst, uint16_t v) {
  dst[0] = uint8_t(v);
  dst[1] = uint8_t(v >> 8);
}
void put32(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* src) { return uint16_t(src[0] | (src[1] << 8)); }
uint32_t get32(const uint8_t* src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
uint64_t get64(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
float bitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

bool slotsZero(const uint8_t* src, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (src[i] != 0) return false;
  return true;
}

}  // namespace

bool WireProtocol::knownFourCC(uint32_t fourCC) {
  switch (fourCC) {
    case NDIlib_FourCC_video_type_UYVY:
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX:
      return true;
    default:
      return false;
  }
}

size_t WireProtocol::rowBytes(uint32_t fourCC, int32_t xres) {
  if (!knownFourCC(fourCC) || xres < 0) return 0;
  return size_t(xres) * (fourCC == NDIlib_FourCC_video_type_UYVY ? 2 : 4);
}

long long WireProtocol::textBytes(const char* text, int length) {
  if (!text) return 0;
  const size_t limit = maxTextBytes;
  const size_t bound = length > 0 ? std::min<size_t>(size_t(length), limit + 1) : limit + 1;
  const size_t bytes = strnlen(text, bound);
  return bytes > limit ? -1 : (long long)bytes;
}

void WireProtocol::encode(const MessageHeader& h, uint8_t* dst) {
  std::memset(dst, 0, headerBytes);
  put32(dst + atMagic, magic);
  put16(dst + atVersion, version);
  put16(dst + atType, uint16_t(h.type));
  put64(dst + atPayload, h.payloadBytes);
  put32(dst + atText, h.textBytes);
  switch (h.type) {
    case MessageType::hello:
      put32(dst + atSlot0, uint32_t(h.bandwidth));
      break;
    case MessageType::tally:
      put32(dst + atSlot0, (h.onProgram ? 1u : 0u) | (h.onPreview ? 2u : 0u));
      break;
    case MessageType::video:
      put32(dst + atSlot0, uint32_t(h.xres));
      put32(dst + atSlot1, uint32_t(h.yres));
      put32(dst + atSlot2, h.fourCC);
      put32(dst + atSlot3, uint32_t(h.frameRateN));
      put32(dst + atSlot4, uint32_t(h.frameRateD));
      put32(dst + atSlot5, floatBits(h.aspectRatio));
      put32(dst + atSlot6, uint32_t(h.frameFormat));
      break;
    case MessageType::audio:
      put32(dst + atSlot0, uint32_t(h.sampleRate));
      put32(dst + atSlot1, uint32_t(h.channels));
      put32(dst + atSlot2, uint32_t(h.samples));
      break;
    case MessageType::keepalive:
    case MessageType::metadata:
      break;
  }
  if (h.type == MessageType::video || h.type == MessageType::audio || h.type == MessageType::metadata) {
    put64(dst + atTimecode, uint64_t(h.timecode));
    put64(dst + atTimestamp, uint64_t(h.timestamp));
  }
}

const char* WireProtocol::decode(const uint8_t* src, MessageHeader& out) {
  if (get32(src + atMagic) != magic) return "bad magic";
  if (get16(src + atVersion) != version) return "unsupported version";
  out = MessageHeader{};
  out.payloadBytes = get64(src + atPayload);
  out.textBytes = get32(src + atText);
  if (out.payloadBytes > maxPayloadBytes) return "payload too large";
  if (out.textBytes > maxTextBytes || out.textBytes > out.payloadBytes) return "bad text size";

  const uint16_t type = get16(src + atType);
  const int32_t slot0 = int32_t(get32(src + atSlot0));
  switch (type) {
    case uint16_t(MessageType::hello):
      out.type = MessageType::hello;
      if (!slotsZero(src, atSlot1, headerBytes)) return "unused field set";
      if (out.payloadBytes != out.textBytes || out.textBytes > maxNameBytes) return "bad hello size";
      if (slot0 != NDIlib_recv_bandwidth_metadata_only && slot0 != NDIlib_recv_bandwidth_audio_only &&
          slot0 != NDIlib_recv_bandwidth_lowest && slot0 != NDIlib_recv_bandwidth_highest)
        return "bad bandwidth";
      out.bandwidth = slot0;
      return nullptr;
    case uint16_t(MessageType::keepalive):
      out.type = MessageType::keepalive;
      if (!slotsZero(src, atSlot0, headerBytes)) return "unused field set";
      if (out.payloadBytes != 0) return "bad keepalive size";
      return nullptr;
    case uint16_t(MessageType::tally):
      out.type = MessageType::tally;
      if (!slotsZero(src, atSlot1, headerBytes)) return "unused field set";
      if (out.payloadBytes != 0) return "bad tally size";
      if (uint32_t(slot0) > 3) return "bad tally bits";
      out.onProgram = (slot0 & 1) != 0;
      out.onPreview = (slot0 & 2) != 0;
      return nullptr;
    case uint16_t(MessageType::metadata):
      out.type = MessageType::metadata;
      if (!slotsZero(src, atSlot0, atTimecode)) return "unused field set";
      if (out.payloadBytes != out.textBytes) return "bad metadata size";
      break;
    case uint16_t(MessageType::video): {
      out.type = MessageType::video;
      out.xres = slot0;
      out.yres = int32_t(get32(src + atSlot1));
      out.fourCC = get32(src + atSlot2);
      out.frameRateN = int32_t(get32(src + atSlot3));
      out.frameRateD = int32_t(get32(src + atSlot4));
      out.aspectRatio = bitsFloat(get32(src + atSlot5));
      out.frameFormat = int32_t(get32(src + atSlot6));
      if (out.xres < 0 || out.yres < 0 || out.xres > maxDimension || out.yres > maxDimension)
        return "bad dimensions";
      if (!knownFourCC(out.fourCC)) return "unknown FourCC";
      if (out.fourCC == NDIlib_FourCC_video_type_UYVY && out.xres % 2 != 0) return "odd UYVY width";
      if (out.frameRateN <= 0 || out.frameRateD <= 0) return "bad frame rate";
      if (!std::isfinite(out.aspectRatio) || out.aspectRatio < 0.0f) return "bad aspect ratio";
      if (out.frameFormat < 0 || out.frameFormat > 3) return "bad frame format";
      const uint64_t pixelBytes = uint64_t(rowBytes(out.fourCC, out.xres)) * uint64_t(out.yres);
      if (out.payloadBytes != pixelBytes + out.textBytes) return "bad video size";
      break;
    }
    case uint16_t(MessageType::audio): {
      out.type = MessageType::audio;
      out.sampleRate = slot0;
      out.channels = int32_t(get32(src + atSlot1));
      out.samples = int32_t(get32(src + atSlot2));
      if (!slotsZero(src, atSlot3, atTimecode)) return "unused field set";
      if (out.sampleRate <= 0 || out.sampleRate > maxSampleRate) return "bad sample rate";
      if (out.channels < 0 || out.channels > maxChannels) return "bad channel count";
      if (out.samples < 0 || out.samples > maxSamples) return "bad sample count";
      const uint64_t sampleBytes = uint64_t(out.channels) * uint64_t(out.samples) * sizeof(float);
      if (out.payloadBytes != sampleBytes + out.textBytes) return "bad audio size";
      break;
    }
    default:
      return "unknown message type";
  }
  out.timecode = int64_t(get64(src + atTimecode));
  out.timestamp = int64_t(get64(src + atTimestamp));
  return nullptr;
}

}  // namespace kestrel::ndi
