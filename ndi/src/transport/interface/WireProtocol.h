// The stream protocol between a sender and its receivers. Every message is a
// fixed 64-byte header in little-endian byte order followed by a payload whose
// size the header declares. Headers are checked field by field against hard
// limits before any payload memory is allocated, so a hostile peer can make
// the library allocate at most what a valid frame of the largest size needs.
//
// Each message is described once, by one row of the message table in
// WireProtocol.cpp: who sends it, which header fields it uses (every other
// byte of the header must be zero), and what its payload holds. The codec,
// the set of messages each side accepts and the stream fuzzer all read that
// table; adding a message is one row there plus its handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::ndi {

enum class MessageType : uint16_t {
  hello = 1,      // receiver's first message: bandwidth; payload: receiver name
  keepalive = 2,  // proves an idle peer is alive
  video = 3,      // payload: packed rows, then metadata text
  audio = 4,      // payload: planar float samples, then metadata text
  metadata = 5,   // payload: metadata text
  tally = 6,      // on program, on preview
  // The same-host path: frames lie in slots of memory the sender shares.
  slotBuffer = 7,   // a slot's memory: one read-only descriptor rides with the message
  slotFrame = 8,    // a frame is in a slot: ring, slot, sequence
  slotRelease = 9,  // the receiver is done with that frame
  // payload: one compressed picture (codec/interface/CompressedFrame.h), then metadata
  // text; the header's size and FourCC are the decoded picture's
  compressedVideo = 10,
  // Where a receiver goes instead, by source name (empty: nowhere).
  failover = 11,  // while this sender is gone; payload: the name
  route = 12,     // now, from a router; payload: the name
};

// Who may send a message; the other side refuses it.
enum class Direction : uint8_t { toReceiver = 1, toSender = 2, both = 3 };
// Which connections carry a message: TCP, the same-host Unix-domain socket, or both.
enum class Path : uint8_t { tcp = 1, local = 2, both = 3 };

// The rings of slots a sender shares, one per kind of frame.
enum class Ring : uint32_t { video = 1, audio = 2 };

// Decoded header. Which fields carry meaning depends on `type`.
struct MessageHeader {
  MessageType type = MessageType::keepalive;
  uint64_t payloadBytes = 0;
  uint32_t textBytes = 0;  // trailing metadata text inside the payload, no NUL
  // video
  int32_t xres = 0;
  int32_t yres = 0;
  uint32_t fourCC = 0;
  int32_t frameRateN = 0;
  int32_t frameRateD = 0;
  float aspectRatio = 0.0f;
  int32_t frameFormat = 0;
  // audio
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t samples = 0;
  // hello
  int32_t bandwidth = 0;
  uint32_t videoCodings = 0;  // WireProtocol::coding* bits the receiver decodes besides raw video
  // tally
  bool onProgram = false;
  bool onPreview = false;
  // video, audio, metadata
  int64_t timecode = 0;
  int64_t timestamp = 0;
  // slot messages
  Ring ring = Ring::video;
  uint32_t slot = 0;
  uint64_t sequence = 0;     // slotFrame, slotRelease
  uint64_t bufferBytes = 0;  // slotBuffer
};

inline constexpr uint32_t messageBit(MessageType type) { return 1u << unsigned(type); }

struct WireProtocol {
  static constexpr uint32_t magic = 0x4449564b;  // "KVID"
  static constexpr uint16_t version = 1;
  static constexpr size_t headerBytes = 64;
  static constexpr int32_t maxDimension = 16384;
  static constexpr uint64_t maxPayloadBytes = uint64_t(1) << 31;
  static constexpr uint32_t maxTextBytes = 1 << 20;
  static constexpr int32_t maxChannels = 64;
  static constexpr int32_t maxSamples = 1 << 20;
  static constexpr int32_t maxSampleRate = 1000000;
  static constexpr uint32_t maxNameBytes = 1024;
  static constexpr uint32_t maxSlots = 64;
  // The slots a sender's rings have: a receiver maps no slot beyond them.
  static constexpr uint32_t videoRingSlots = 12;
  static constexpr uint32_t audioRingSlots = 32;
  // Memory one receiver maps from one sender at most, both rings together
  // (a 3840x2160 "BGRA" ring needs about 400 MB); a sender needing more is
  // received over TCP.
  static constexpr uint64_t maxMappedBytes = uint64_t(512) << 20;
  // Slot buffers are whole units, a multiple of every page size in use.
  static constexpr uint64_t slotUnitBytes = 65536;
  // A slot: its control block, the frame's header, the payload, a NUL.
  static constexpr uint64_t maxBufferBytes = maxPayloadBytes + 2 * slotUnitBytes;
  // A hello's video codings: the receiver decodes compressedVideo.
  static constexpr uint32_t codingCompressed = 1;

  // Bytes of one packed row of `xres` pixels in `fourCC` (its first plane's,
  // PictureLayout); 0 for an unknown code.
  static size_t rowBytes(uint32_t fourCC, int32_t xres);
  // Bytes of a packed picture (PictureLayout); 0 for an unknown code or a
  // size its subsampling does not divide.
  static size_t pictureBytes(uint32_t fourCC, int32_t xres, int32_t yres);
  static bool knownFourCC(uint32_t fourCC);

  // Bytes of a metadata text before its NUL; `length` > 0 bounds the search
  // (the record's length, NUL included). -1 when longer than maxTextBytes.
  static long long textBytes(const char* text, int length);

  // messageBit() of every message that `side` receives on a connection of
  // `path`: those sent toward it or both ways, on that path or on both. A
  // receiver on TCP reads with acceptedBy(Direction::toReceiver, Path::tcp).
  static uint32_t acceptedBy(Direction side, Path path);
  // Whether a message of this type carries one descriptor.
  static bool carriesDescriptor(MessageType type);
  // The table's name of a message type, or null for a type it lacks.
  static const char* name(MessageType type);
  // Every type in the table, in table order; `count` receives how many.
  static const MessageType* types(size_t& count);

  // Writes exactly headerBytes bytes to `dstHeader`.
  static void encode(const MessageHeader& header, uint8_t* dstHeader);

  // Parses and checks headerBytes bytes. Returns null when the header is
  // valid, otherwise a short reason; `out` is then unspecified.
  static const char* decode(const uint8_t* srcHeader, MessageHeader& out);
};

}  // namespace kestrel::ndi
