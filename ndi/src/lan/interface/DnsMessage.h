// The DNS messages of multicast DNS service discovery: the one place that
// says which records the LAN scope speaks (PTR, SRV, TXT, A; NSEC and any
// other type are carried as opaque bytes) and how they are spelled.
//
// Reading is bounded by the datagram: a compression pointer must point
// backwards into the bytes already read, so it cannot loop or leave the
// packet; a label holds at most 63 bytes and a name at most 255 as spelled
// on the wire; a name follows at most maxNameHops pointers and a message
// maxMessageHops in all, so a datagram of long pointer chains costs little
// more than its length to refuse; a section's count can never claim more records than the bytes
// left could hold; a record's data must fill its stated length exactly. Any
// of these refuses the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::ndi::discovery {

// A domain name as its labels, without the root: {"cam (1)", "_kestrelvid",
// "_tcp", "local"}. A label may hold any byte, dots included.
using DnsName = std::vector<std::string>;

// ASCII lower case, as DNS compares names and the LAN code keys its maps.
char lowerAscii(char c);
std::string lowerAscii(const std::string& text);
// ASCII case-insensitive, as DNS compares names.
bool sameName(const DnsName& a, const DnsName& b);
// "a.b.c" for reports and tests, dots inside labels escaped.
std::string nameText(const DnsName& name);

namespace dns {
constexpr uint16_t typeA = 1;
constexpr uint16_t typePtr = 12;
constexpr uint16_t typeTxt = 16;
constexpr uint16_t typeAaaa = 28;
constexpr uint16_t typeSrv = 33;
constexpr uint16_t typeNsec = 47;
constexpr uint16_t typeAny = 255;
constexpr uint16_t classIn = 1;
// The top bit of a question's class asks for a unicast answer (QU), of a
// record's class says the set replaces what caches hold (cache flush).
constexpr uint16_t topBit = 0x8000;
constexpr uint16_t flagResponse = 0x8000;
constexpr uint16_t flagAuthoritative = 0x0400;
constexpr uint16_t flagTruncated = 0x0200;
constexpr size_t maxLabelBytes = 63;
constexpr size_t maxNameBytes = 255;
// RFC 6762 §17: no message beyond this, even over a larger link.
constexpr size_t maxMessageBytes = 9000;
// A compressing writer jumps once a name, and the suffix it lands on may
// jump again, never more often than the name has labels; a full packet of
// the smallest compressed records jumps about once for each 8 bytes.
constexpr size_t maxNameHops = 32;
constexpr size_t maxMessageHops = 2048;
}  // namespace dns

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  bool unicastResponse = false;
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t recordClass = dns::classIn;  // without the cache-flush bit
  bool cacheFlush = false;
  uint32_t ttl = 0;
  // PTR's target, SRV's host.
  DnsName target;
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> texts;               // TXT strings, each at most 255 bytes
  // A: 4 bytes in network order; AAAA: 16; any other type: its data as read.
  std::vector<uint8_t> data;

  // Same name, type, class and data; TTL and cache flush aside.
  bool sameData(const DnsRecord& other) const;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers, authorities, additionals;

  bool isResponse() const { return (flags & dns::flagResponse) != 0; }

  // False (and `out` unspecified) for anything the bounds above refuse.
  static bool parse(const uint8_t* src, size_t sizeBytes, DnsMessage& out);
  // Names compressed against earlier ones. False when a label, a name or a
  // TXT string is beyond its limit; `out` holds the message otherwise.
  bool encode(std::vector<uint8_t>& out) const;
  // The data of `record` as encode() writes it without compression, for the
  // comparisons of probing (RFC 6762 §8.2).
  static std::vector<uint8_t> canonicalData(const DnsRecord& record);
};

}  // namespace kestrel::ndi::discovery
