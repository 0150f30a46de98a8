// The one encoding of discovery content: a registry entry file on this host
// and the UDP datagrams of the LAN scope. Every input is untrusted; parse()
// checks each field against the limits below before anything is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PeerIdentity.h"

namespace kestrel::ndi::discovery {

// One published source.
struct SourceRecord {
  std::array<uint8_t, 16> id{};  // random, unique per advert
  uint64_t publishedNs = 0;      // CLOCK_REALTIME at publication, as the publisher claims it
  bool lanScope = false;         // published while the LAN scope was on
  std::string displayName;       // "HOST (NAME)", no NUL, not necessarily UTF-8
  std::string groups;            // comma-separated, as the sender gave them
  std::string url;               // opaque, no NUL

  // Filled by the reader, never encoded: who published it, and when the
  // kernel stamped its entry (ctime, ns; 0 for the LAN).
  PeerIdentity publisher;
  int64_t seenNs = 0;

  // Compares the encoded fields only.
  bool operator==(const SourceRecord& other) const;
};

// Byte layout, all integers big-endian:
//   header  "KNDI" u8 version u8 kind u16 count
//   entry / reply: count records of
//           id[16] u64 publishedNs u8 flags u16 nameBytes u16 groupsBytes u16 urlBytes, then the bytes
//   goodbye: count ids of 16 bytes
//   query:  count 0, nothing after the header
struct DiscoveryMessage {
  enum class Kind : uint8_t { entry = 1, query = 2, reply = 3, goodbye = 4 };

  static constexpr uint8_t version = 1;
  static constexpr size_t headerBytes = 8;
  static constexpr size_t maxNameBytes = 1024;
  static constexpr size_t maxGroupsBytes = 512;
  static constexpr size_t maxUrlBytes = 512;
  static constexpr size_t maxRecordBytes = 16 + 8 + 1 + 6 + maxNameBytes + maxGroupsBytes + maxUrlBytes;
  // An entry file holds exactly one record; replies are split so that no
  // datagram exceeds maxDatagramBytes.
  static constexpr size_t maxEntryBytes = headerBytes + maxRecordBytes;
  static constexpr size_t maxDatagramBytes = 8192;
  static constexpr size_t maxGoodbyeIds = 64;

  Kind kind = Kind::query;
  std::vector<SourceRecord> records;         // entry (exactly one) and reply
  std::vector<std::array<uint8_t, 16>> ids;  // goodbye

  // False, leaving `out` unspecified, for anything not exactly well formed:
  // wrong magic or version, unknown kind, a length beyond its limit or beyond
  // the input, trailing bytes, a NUL inside a string, an empty name.
  static bool parse(const uint8_t* src, size_t sizeBytes, DiscoveryMessage& out);

  // Appends the encoding to `dst`. False when a field exceeds its limit or
  // contains a NUL (nothing appended then).
  bool encode(std::vector<uint8_t>& dst) const;

  // Encoded size of one record, for splitting replies across datagrams.
  static size_t recordBytes(const SourceRecord& record);
};

}  // namespace kestrel::ndi::discovery
