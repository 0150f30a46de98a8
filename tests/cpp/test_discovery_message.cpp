// The discovery message parser: everything it accepts is exactly what the
// encoder writes; everything else is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DiscoveryMessage.h"
#include "LanQuerier.h"

using kestrel::ndi::discovery::DiscoveryMessage;
using kestrel::ndi::discovery::SourceRecord;
using Kind = DiscoveryMessage::Kind;

namespace {

SourceRecord record(const std::string& name) {
  SourceRecord r;
  // The id depends only on the length of the name: "x" starts 1, 8, 15 and "yy" starts 2, 9, 16.
  // Two names of equal length get the same id, so records that must differ need names of different
  // lengths.
  for (size_t i = 0; i < r.id.size(); ++i) r.id[i] = static_cast<uint8_t>(i * 7 + name.size());
  // Eight different bytes, so one that is lost or moved on only one side of the round trip changes
  // the value.
  r.publishedNs = 0x0102030405060708ull;
  r.lanScope = true;
  r.displayName = name;
  r.groups = "public,studio";
  r.url = "tcp://127.0.0.1:5000";
  return r;
}

std::vector<uint8_t> encoded(const DiscoveryMessage& m) {
  std::vector<uint8_t> bytes;
  // EXPECT rather than ASSERT, since an ASSERT needs a function that returns void. After a failure
  // the caller still gets whatever was written.
  EXPECT_TRUE(m.encode(bytes));
  return bytes;
}

DiscoveryMessage entryOf(const SourceRecord& r) {
  DiscoveryMessage m;
  m.kind = Kind::entry;
  m.records = {r};
  return m;
}

bool parses(const std::vector<uint8_t>& bytes) {
  DiscoveryMessage out;
  return DiscoveryMessage::parse(bytes.data(), bytes.size(), out);
}

}  // namespace

TEST(DiscoveryMessage, EveryKindSurvivesTheRoundTrip) {
  // The query keeps the kind of a fresh message, while the others are given theirs. Byte 0xff
  // never occurs in UTF-8, so this name passes only if names are carried as raw bytes.
  DiscoveryMessage query, entry = entryOf(record("HOST (cam \xff)")), reply, goodbye;
  reply.kind = Kind::reply;
  // Two records whose names have the least and the greatest length allowed, so the parser must
  // find where the first ends to read the second.
  reply.records = {record("a"), record(std::string(DiscoveryMessage::maxNameBytes, 'n'))};
  goodbye.kind = Kind::goodbye;
  goodbye.ids = {record("x").id, record("yy").id};
  for (const DiscoveryMessage* m : {&query, &entry, &reply, &goodbye}) {
    std::vector<uint8_t> bytes = encoded(*m);
    DiscoveryMessage back;
    ASSERT_TRUE(DiscoveryMessage::parse(bytes.data(), bytes.size(), back)) << int(m->kind);
    EXPECT_EQ(back.kind, m->kind);
    EXPECT_EQ(back.records, m->records);
    EXPECT_EQ(back.ids, m->ids);
  }
}

TEST(DiscoveryMessage, MalformedInputIsRefused) {
  // This entry is 75 bytes long: the texts start at 39, with "cam" in 39..41, the 13 bytes of
  // groups in 42..54 and the 20 bytes of url in 55..74.
  const std::vector<uint8_t> good = encoded(entryOf(record("cam")));
  // Offsets in an entry: header 0..7, id 8..23, time 24..31, flags 32,
  // name bytes 33..34, groups bytes 35..36, url bytes 37..38, then the texts.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Counts and lengths are big-endian, so 0x04, 0x01 claims a name of 1025 bytes, and adding 1 to
  // b[38] claims a url of 21 bytes where 20 are left. In b[5], 2 is a query, 3 a reply and 4 a
  // goodbye. The goodbye cut to 20 bytes has its 8 byte header but only 12 of the 16 bytes of its
  // one id.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header only", [](auto& b) { b.resize(8); }},
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"other version", [](auto& b) { b[4] = 2; }},
      {"unknown kind", [](auto& b) { b[5] = 9; }},
      {"entry with two records", [](auto& b) { b[7] = 2; }},
      {"count beyond the input", [](auto& b) { b[5] = 3, b[6] = 0xff, b[7] = 0xff; }},
      {"unknown flag", [](auto& b) { b[32] |= 0x80; }},
      {"empty name", [](auto& b) { b[33] = 0, b[34] = 0; }},
      {"name beyond its limit", [](auto& b) { b[33] = 0x04, b[34] = 0x01; }},
      {"url longer than the input", [](auto& b) { b[38] += 1; }},
      {"nul inside the name", [](auto& b) { b[40] = 0; }},
      {"cut short", [](auto& b) { b.pop_back(); }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
      {"query with a count", [](auto& b) { b.resize(8), b[5] = 2, b[7] = 1; }},
      {"goodbye without ids", [](auto& b) { b.resize(8), b[5] = 4, b[7] = 0; }},
      {"goodbye cut short", [](auto& b) { b.resize(20), b[5] = 4, b[7] = 1; }},
      {"beyond the datagram limit",
       [](auto& b) { b.resize(DiscoveryMessage::maxDatagramBytes + 1), b[5] = 2, b[7] = 0; }},
  };
  // The untouched bytes must parse, or the refusals below would prove nothing about the spoiled
  // part.
  ASSERT_TRUE(parses(good));
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.spoil(bytes);
    EXPECT_FALSE(parses(bytes)) << c.name;
  }
}

TEST(DiscoveryMessage, EncoderRefusesWhatTheParserWouldRefuse) {
  struct Case {
    const char* name;
    std::function<void(SourceRecord&)> spoil;
  };
  // The string with a nul is built with its length, 3; from the bare literal it would stop at the
  // nul and be a valid "a". The long texts are each one byte over their limit.
  const Case cases[] = {
      {"empty name", [](auto& r) { r.displayName.clear(); }},
      {"nul in name", [](auto& r) { r.displayName = std::string("a\0b", 3); }},
      {"name too long", [](auto& r) { r.displayName.assign(DiscoveryMessage::maxNameBytes + 1, 'n'); }},
      {"groups too long", [](auto& r) { r.groups.assign(DiscoveryMessage::maxGroupsBytes + 1, 'g'); }},
      {"url too long", [](auto& r) { r.url.assign(DiscoveryMessage::maxUrlBytes + 1, 'u'); }},
  };
  for (const Case& c : cases) {
    SourceRecord r = record("cam");
    c.spoil(r);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(entryOf(r).encode(bytes)) << c.name;
    // A refusal must come before any output, so that no caller can send half a message.
    EXPECT_TRUE(bytes.empty()) << c.name;
  }
  DiscoveryMessage reply;
  reply.kind = Kind::reply;
  // Each record is valid alone, with a name of the length the round trip accepts, so only their
  // sum can be the reason to refuse.
  reply.records.assign(8, record(std::string(DiscoveryMessage::maxNameBytes, 'n')));
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(reply.encode(bytes)) << "a reply beyond one datagram";
}

TEST(LanQuerier, LoopbackUrlsAreMadeReachableFromTheAnsweringHost) {
  using kestrel::ndi::discovery::LanQuerier;
  in_addr from{};
  ASSERT_EQ(::inet_pton(AF_INET, "10.200.7.1", &from), 1);
  struct Case {
    const char* url;
    const char* reachable;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:4321", "tcp://10.200.7.1:4321"},
      {"tcp://127.8.9.10:1,local:kestrel-x", "tcp://10.200.7.1:1,local:kestrel-x"},
      {"127.0.0.1:7", "tcp://10.200.7.1:7"},
      // Not a source URL the transport could use: passed as given.
      {"tcp://127.8.9.10:1/path?x=1", "tcp://127.8.9.10:1/path?x=1"},
      {"tcp://localhost:9", "tcp://localhost:9"},
      {"tcp://10.200.7.1:5000,127.0.0.1:5001", "tcp://10.200.7.1:5000,10.200.7.1:5001"},
      {"tcp://127.0.0.1:1,10.0.0.5:2,127.0.0.1:3", "tcp://10.200.7.1:1,10.0.0.5:2,10.200.7.1:3"},
      {"tcp://10.0.0.5:1", "tcp://10.0.0.5:1"},
      {"tcp://127.0.0.1.example.com:1", "tcp://127.0.0.1.example.com:1"},
      {"udp://127.0.0.1:1", "udp://127.0.0.1:1"},
      {"tcp://127.0.0.1", "tcp://127.0.0.1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LanQuerier::reachableUrl(c.url, from), c.reachable) << c.url;
}
