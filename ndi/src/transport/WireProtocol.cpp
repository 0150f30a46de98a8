#include "WireProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CompressedFrame.h"
#include "NDIlib.h"
#include "PictureLayout.h"

namespace kestrel::ndi {

namespace {

// The fixed part: magic at 0, version at 4, type at 6, payload bytes at 8,
// text bytes at 16. Bytes 20..63 belong to the fields below; several fields
// share a position, each message uses at most one field per position.
constexpr size_t atType = 6, atPayload = 8, atText = 16, atFields = 20;

enum class Field : uint8_t {
  xres,
  yres,
  fourCC,
  frameRateN,
  frameRateD,
  aspectRatio,
  frameFormat,
  sampleRate,
  channels,
  samples,
  bandwidth,
  videoCodings,
  tallyBits,
  timecode,
  timestamp,
  ring,
  slot,
  sequence,
  bufferBytes,
};

constexpr uint32_t bit(Field f) { return 1u << unsigned(f); }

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

// Sees the whole header, with every field of the message already read, and
// the field's own bytes as sent.
using Check = const char* (*)(const MessageHeader&, uint64_t raw);
using PayloadCheck = const char* (*)(const MessageHeader&);

struct FieldRule {
  Field field;
  uint8_t at;
  uint8_t width;  // bytes: 4 or 8
  uint64_t (*get)(const MessageHeader&);
  void (*set)(MessageHeader&, uint64_t raw);
  Check check;  // null: every value is valid
};

// One row per field: where it lives and what values it may take.
const FieldRule fieldRules[] = {
    {Field::xres, 20, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.xres)); },
     [](MessageHeader& h, uint64_t v) { h.xres = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       if (h.xres < 0 || h.xres > WireProtocol::maxDimension) return "bad dimensions";
       PictureLayout layout;
       return WireProtocol::knownFourCC(h.fourCC) && !PictureLayout::of(h.fourCC, h.xres, h.yres, layout)
                  ? "odd size for its FourCC"
                  : nullptr;
     }},
    {Field::yres, 24, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.yres)); },
     [](MessageHeader& h, uint64_t v) { h.yres = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.yres < 0 || h.yres > WireProtocol::maxDimension ? "bad dimensions" : nullptr;
     }},
    {Field::fourCC, 28, 4, [](const MessageHeader& h) { return uint64_t(h.fourCC); },
     [](MessageHeader& h, uint64_t v) { h.fourCC = uint32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return WireProtocol::knownFourCC(h.fourCC) ? nullptr : "unknown FourCC";
     }},
    {Field::frameRateN, 32, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.frameRateN)); },
     [](MessageHeader& h, uint64_t v) { h.frameRateN = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.frameRateN <= 0 ? "bad frame rate" : nullptr;
     }},
    {Field::frameRateD, 36, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.frameRateD)); },
     [](MessageHeader& h, uint64_t v) { h.frameRateD = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.frameRateD <= 0 ? "bad frame rate" : nullptr;
     }},
    {Field::aspectRatio, 40, 4, [](const MessageHeader& h) { return uint64_t(floatBits(h.aspectRatio)); },
     [](MessageHeader& h, uint64_t v) { h.aspectRatio = bitsFloat(uint32_t(v)); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return !std::isfinite(h.aspectRatio) || h.aspectRatio < 0.0f ? "bad aspect ratio" : nullptr;
     }},
    {Field::frameFormat, 44, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.frameFormat)); },
     [](MessageHeader& h, uint64_t v) { h.frameFormat = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.frameFormat < 0 || h.frameFormat > 3 ? "bad frame format" : nullptr;
     }},
    {Field::sampleRate, 20, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.sampleRate)); },
     [](MessageHeader& h, uint64_t v) { h.sampleRate = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.sampleRate <= 0 || h.sampleRate > WireProtocol::maxSampleRate ? "bad sample rate" : nullptr;
     }},
    {Field::channels, 24, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.channels)); },
     [](MessageHeader& h, uint64_t v) { h.channels = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.channels < 0 || h.channels > WireProtocol::maxChannels ? "bad channel count" : nullptr;
     }},
    {Field::samples, 28, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.samples)); },
     [](MessageHeader& h, uint64_t v) { h.samples = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.samples < 0 || h.samples > WireProtocol::maxSamples ? "bad sample count" : nullptr;
     }},
    {Field::bandwidth, 20, 4, [](const MessageHeader& h) { return uint64_t(uint32_t(h.bandwidth)); },
     [](MessageHeader& h, uint64_t v) { h.bandwidth = int32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       switch (h.bandwidth) {
         case NDIlib_recv_bandwidth_metadata_only:
         case NDIlib_recv_bandwidth_audio_only:
         case NDIlib_recv_bandwidth_lowest:
         case NDIlib_recv_bandwidth_highest:
           return nullptr;
         default:
           return "bad bandwidth";
       }
     }},
    // Bits a receiver may offer in later versions are kept, not refused.
    {Field::videoCodings, 24, 4, [](const MessageHeader& h) { return uint64_t(h.videoCodings); },
     [](MessageHeader& h, uint64_t v) { h.videoCodings = uint32_t(v); }, nullptr},
    {Field::tallyBits, 20, 4,
     [](const MessageHeader& h) { return uint64_t((h.onProgram ? 1u : 0u) | (h.onPreview ? 2u : 0u)); },
     [](MessageHeader& h, uint64_t v) {
       h.onProgram = (v & 1) != 0;
       h.onPreview = (v & 2) != 0;
     },
     [](const MessageHeader&, uint64_t raw) -> const char* { return raw > 3 ? "bad tally bits" : nullptr; }},
    {Field::timecode, 48, 8, [](const MessageHeader& h) { return uint64_t(h.timecode); },
     [](MessageHeader& h, uint64_t v) { h.timecode = int64_t(v); }, nullptr},
    {Field::timestamp, 56, 8, [](const MessageHeader& h) { return uint64_t(h.timestamp); },
     [](MessageHeader& h, uint64_t v) { h.timestamp = int64_t(v); }, nullptr},
    {Field::ring, 20, 4, [](const MessageHeader& h) { return uint64_t(h.ring); },
     [](MessageHeader& h, uint64_t v) { h.ring = Ring(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.ring == Ring::video || h.ring == Ring::audio ? nullptr : "unknown ring";
     }},
    {Field::slot, 24, 4, [](const MessageHeader& h) { return uint64_t(h.slot); },
     [](MessageHeader& h, uint64_t v) { h.slot = uint32_t(v); },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.slot < WireProtocol::maxSlots ? nullptr : "slot out of range";
     }},
    {Field::sequence, 48, 8, [](const MessageHeader& h) { return h.sequence; },
     [](MessageHeader& h, uint64_t v) { h.sequence = v; }, nullptr},
    {Field::bufferBytes, 48, 8, [](const MessageHeader& h) { return h.bufferBytes; },
     [](MessageHeader& h, uint64_t v) { h.bufferBytes = v; },
     [](const MessageHeader& h, uint64_t) -> const char* {
       return h.bufferBytes == 0 || h.bufferBytes > WireProtocol::maxBufferBytes ||
                      h.bufferBytes % WireProtocol::slotUnitBytes != 0
                  ? "bad buffer size"
                  : nullptr;
     }},
};

// What a message's payload holds, checked against the header's sizes.
const char* noPayload(const MessageHeader& h) {
  return h.payloadBytes != 0 ? "payload not allowed" : nullptr;
}
const char* namePayload(const MessageHeader& h) {
  return h.payloadBytes != h.textBytes || h.textBytes > WireProtocol::maxNameBytes ? "bad name size"
                                                                                   : nullptr;
}
const char* textPayload(const MessageHeader& h) {
  return h.payloadBytes != h.textBytes ? "bad metadata size" : nullptr;
}
const char* picturePayload(const MessageHeader& h) {
  return h.payloadBytes != WireProtocol::pictureBytes(h.fourCC, h.xres, h.yres) + h.textBytes
             ? "bad video size"
             : nullptr;
}
// The picture's own layout is checked by the decoder; here only that one can
// be there, and in no more bytes than its pixels would take uncompressed (a
// quarter more, and room for the band table), so no header makes a reader
// set aside more.
const char* compressedPayload(const MessageHeader& h) {
  if (h.xres < 1 || h.yres < 1) return "bad dimensions";
  const uint64_t pixels = uint64_t(h.xres) * uint64_t(h.yres);
  if (pixels > codec::CompressedFrame::maxPixels) return "bad dimensions";
  const uint64_t most = pixels * 4 + pixels + WireProtocol::slotUnitBytes + uint64_t(h.textBytes);
  return h.payloadBytes < uint64_t(h.textBytes) + codec::CompressedFrame::fixedBytes || h.payloadBytes > most
             ? "bad compressed video size"
             : nullptr;
}
const char* samplesPayload(const MessageHeader& h) {
  const uint64_t sampleBytes = uint64_t(h.channels) * uint64_t(h.samples) * sizeof(float);
  return h.payloadBytes != sampleBytes + h.textBytes ? "bad audio size" : nullptr;
}

struct MessageRule {
  MessageType type;
  const char* name;
  Direction direction;
  Path path;
  uint32_t fields;  // bit() of each Field the message uses
  PayloadCheck payload;
  bool descriptor;  // one descriptor rides with the message's first byte
};

constexpr uint32_t videoFields = bit(Field::xres) | bit(Field::yres) | bit(Field::fourCC) |
                                 bit(Field::frameRateN) | bit(Field::frameRateD) | bit(Field::aspectRatio) |
                                 bit(Field::frameFormat) | bit(Field::timecode) | bit(Field::timestamp);
constexpr uint32_t audioFields = bit(Field::sampleRate) | bit(Field::channels) | bit(Field::samples) |
                                 bit(Field::timecode) | bit(Field::timestamp);
constexpr uint32_t stampFields = bit(Field::timecode) | bit(Field::timestamp);
constexpr uint32_t slotFields = bit(Field::ring) | bit(Field::slot) | bit(Field::sequence);

// The messages of the protocol. On the same-host path video and audio travel
// as slotFrame, their payload in shared memory.
const MessageRule messageRules[] = {
    {MessageType::hello, "hello", Direction::toSender, Path::both,
     bit(Field::bandwidth) | bit(Field::videoCodings), namePayload, false},
    {MessageType::keepalive, "keepalive", Direction::both, Path::both, 0, noPayload, false},
    {MessageType::video, "video", Direction::toReceiver, Path::tcp, videoFields, picturePayload, false},
    {MessageType::audio, "audio", Direction::toReceiver, Path::tcp, audioFields, samplesPayload, false},
    {MessageType::metadata, "metadata", Direction::both, Path::both, stampFields, textPayload, false},
    {MessageType::tally, "tally", Direction::toSender, Path::both, bit(Field::tallyBits), noPayload, false},
    {MessageType::slotBuffer, "slotBuffer", Direction::toReceiver, Path::local,
     bit(Field::ring) | bit(Field::slot) | bit(Field::bufferBytes), noPayload, true},
    {MessageType::slotFrame, "slotFrame", Direction::toReceiver, Path::local, slotFields, noPayload, false},
    {MessageType::slotRelease, "slotRelease", Direction::toSender, Path::local, slotFields, noPayload, false},
    {MessageType::compressedVideo, "compressed video", Direction::toReceiver, Path::both, videoFields,
     compressedPayload, false},
    {MessageType::failover, "failover", Direction::toReceiver, Path::both, 0, namePayload, false},
    {MessageType::route, "route", Direction::toReceiver, Path::both, 0, namePayload, false},
};

const MessageRule* ruleOf(uint16_t type) {
  for (const MessageRule& rule : messageRules)
    if (uint16_t(rule.type) == type) return &rule;
  return nullptr;
}

void putBytes(uint8_t* dst, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) dst[i] = uint8_t(v >> (8 * i));
}
uint64_t getBytes(const uint8_t* src, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | src[i];
  return v;
}

}  // namespace

bool WireProtocol::knownFourCC(uint32_t fourCC) { return PictureLayout::knownFourCC(fourCC); }

size_t WireProtocol::rowBytes(uint32_t fourCC, int32_t xres) {
  // The row alone: a height of 0 never fails a FourCC's subsampling.
  PictureLayout layout;
  return PictureLayout::of(fourCC, xres, 0, layout) ? layout.lineBytes() : 0;
}

size_t WireProtocol::pictureBytes(uint32_t fourCC, int32_t xres, int32_t yres) {
  PictureLayout layout;
  return PictureLayout::of(fourCC, xres, yres, layout) ? layout.packedBytes() : 0;
}

long long WireProtocol::textBytes(const char* text, int length) {
  if (!text) return 0;
  const size_t limit = maxTextBytes;
  const size_t bound = length > 0 ? std::min<size_t>(size_t(length), limit + 1) : limit + 1;
  const size_t bytes = strnlen(text, bound);
  return bytes > limit ? -1 : (long long)bytes;
}

uint32_t WireProtocol::acceptedBy(Direction side, Path path) {
  uint32_t mask = 0;
  for (const MessageRule& rule : messageRules)
    if ((uint8_t(rule.direction) & uint8_t(side)) != 0 && (uint8_t(rule.path) & uint8_t(path)) != 0)
      mask |= messageBit(rule.type);
  return mask;
}

bool WireProtocol::carriesDescriptor(MessageType type) {
  const MessageRule* rule = ruleOf(uint16_t(type));
  return rule && rule->descriptor;
}

const char* WireProtocol::name(MessageType type) {
  const MessageRule* rule = ruleOf(uint16_t(type));
  return rule ? rule->name : nullptr;
}

const MessageType* WireProtocol::types(size_t& count) {
  static const auto all = [] {
    struct List {
      MessageType types[sizeof messageRules / sizeof messageRules[0]];
    } list{};
    size_t i = 0;
    for (const MessageRule& rule : messageRules) list.types[i++] = rule.type;
    return list;
  }();
  count = sizeof all.types / sizeof all.types[0];
  return all.types;
}

void WireProtocol::encode(const MessageHeader& h, uint8_t* dst) {
  std::memset(dst, 0, headerBytes);
  putBytes(dst, magic, 4);
  putBytes(dst + 4, version, 2);
  putBytes(dst + atType, uint16_t(h.type), 2);
  putBytes(dst + atPayload, h.payloadBytes, 8);
  putBytes(dst + atText, h.textBytes, 4);
  const MessageRule* rule = ruleOf(uint16_t(h.type));
  if (!rule) return;
  for (const FieldRule& f : fieldRules)
    if (rule->fields & bit(f.field)) putBytes(dst + f.at, f.get(h), f.width);
}

const char* WireProtocol::decode(const uint8_t* src, MessageHeader& out) {
  if (getBytes(src, 4) != magic) return "bad magic";
  if (getBytes(src + 4, 2) != version) return "unsupported version";
  out = MessageHeader{};
  out.payloadBytes = getBytes(src + atPayload, 8);
  out.textBytes = uint32_t(getBytes(src + atText, 4));
  if (out.payloadBytes > maxPayloadBytes) return "payload too large";
  if (out.textBytes > maxTextBytes || out.textBytes > out.payloadBytes) return "bad text size";
  const MessageRule* rule = ruleOf(uint16_t(getBytes(src + atType, 2)));
  if (!rule) return "unknown message type";
  out.type = rule->type;

  bool used[headerBytes] = {};
  for (const FieldRule& f : fieldRules) {
    if ((rule->fields & bit(f.field)) == 0) continue;
    f.set(out, getBytes(src + f.at, f.width));
    std::fill(used + f.at, used + f.at + f.width, true);
  }
  for (size_t i = atFields; i < headerBytes; ++i)
    if (!used[i] && src[i] != 0) return "unused field set";
  for (const FieldRule& f : fieldRules) {
    if ((rule->fields & bit(f.field)) == 0 || !f.check) continue;
    if (const char* reason = f.check(out, getBytes(src + f.at, f.width))) return reason;
  }
  return rule->payload(out);
}

}  // namespace kestrel::ndi
