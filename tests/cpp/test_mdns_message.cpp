// The multicast DNS codec: what it writes reads back, names compress, and
// each way a hostile packet can lie about its own shape is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"
#include "DnsPacker.h"
#include "ServiceRecords.h"

using kestrel::ndi::discovery::DnsMessage;
using kestrel::ndi::discovery::DnsName;
using kestrel::ndi::discovery::DnsPacker;
using kestrel::ndi::discovery::DnsQuestion;
using kestrel::ndi::discovery::DnsRecord;
using kestrel::ndi::discovery::ServiceRecords;
namespace dns = kestrel::ndi::discovery::dns;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint16_t qd, uint16_t an) {
  return {0, 0, 0, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

Bytes operator+(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<ptrdiff_t>(a.size()));
  return out;
}

Bytes label(const std::string& text) {
  Bytes b(text.size() + 1);
  b[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), b.begin() + 1);
  return b;
}

const Bytes ptrQuestionTail = {0, 12, 0, 1};

// A question for "a", then `chain` questions each named by a pointer to
// the name before (the k-th follows k pointers), then `extra` named by a
// pointer to the last but one of the chain (each follows `chain`).
Bytes pointerChains(size_t chain, size_t extra) {
  const size_t count = 1 + chain + extra;
  Bytes b = {0, 0, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0, 0, 0, 0};
  b = b + label("a") + Bytes{0} + ptrQuestionTail;
  std::vector<size_t> names = {12};
  for (size_t k = 0; k < chain + extra; ++k) {
    const size_t to = k < chain ? names.back() : names[chain - 1];
    names.push_back(b.size());
    b = b + Bytes{static_cast<uint8_t>(0xC0 | to >> 8), static_cast<uint8_t>(to)} + ptrQuestionTail;
  }
  return b;
}

DnsMessage sample() {
  DnsMessage m;
  m.flags = dns::flagResponse | dns::flagAuthoritative;
  DnsRecord ptr;
  ptr.name = ServiceRecords::serviceType();
  ptr.type = dns::typePtr;
  ptr.ttl = 30;
  ptr.target = ServiceRecords::instance("HÖST (cam.1)");  // UTF-8, a dot inside the label
  DnsRecord srv;
  srv.name = ptr.target;
  srv.type = dns::typeSrv;
  srv.cacheFlush = true;
  srv.ttl = 30;
  srv.port = 4321;
  srv.target = {"box-10-0-0-1", "local"};
  DnsRecord txt = srv;
  txt.type = dns::typeTxt;
  txt.texts = {"txtvers=1", "url=tcp://127.0.0.1:4321"};
  DnsRecord a;
  a.name = srv.target;
  a.type = dns::typeA;
  a.cacheFlush = true;
  a.ttl = 30;
  a.data = {10, 0, 0, 1};
  m.answers = {ptr};
  m.additionals = {srv, txt, a};
  return m;
}

}  // namespace

TEST(DnsMessage, WhatIsWrittenReadsBackWithNamesCompressed) {
  DnsMessage m = sample();
  m.questions.push_back({ServiceRecords::serviceType(), dns::typePtr, true});
  Bytes bytes;
  ASSERT_TRUE(m.encode(bytes));
  DnsMessage back;
  ASSERT_TRUE(DnsMessage::parse(bytes.data(), bytes.size(), back));
  ASSERT_EQ(back.answers.size(), 1u);
  ASSERT_EQ(back.additionals.size(), 3u);
  EXPECT_TRUE(back.questions[0].unicastResponse);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(back.additionals[i].sameData(m.additionals[i])) << i;
  EXPECT_TRUE(back.answers[0].sameData(m.answers[0]));
  EXPECT_TRUE(back.additionals[0].cacheFlush);
  EXPECT_EQ(back.additionals[0].port, 4321);
  EXPECT_EQ(back.answers[0].target[0], "HÖST (cam.1)");
  // "_kestrelvid._tcp.local" is spelled once: every later use is a pointer.
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("_kestrelvid"), text.rfind("_kestrelvid"));
}

TEST(DnsMessage, MalformedPacketsAreRefused) {
  const Bytes name = label("a") + Bytes{0};
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"header cut short", {0, 0, 0, 0, 0}},
      {"pointer to itself", header(1, 0) + Bytes{0xC0, 12} + ptrQuestionTail},
      {"pointer forwards", header(1, 0) + Bytes{0xC0, 18, 0, 12, 0, 1} + name},
      {"pointer out of the packet", header(1, 0) + Bytes{0xC0, 0xFF} + ptrQuestionTail},
      {"two pointers in a loop",
       header(2, 0) + name + ptrQuestionTail + Bytes{1, 'b', 0xC0, 23} + ptrQuestionTail},
      {"label of 64 bytes", header(1, 0) + label(std::string(64, 'x')) + Bytes{0} + ptrQuestionTail},
      {"obsolete label type", header(1, 0) + Bytes{0x41, 'x', 0} + ptrQuestionTail},
      {"name of 256 bytes",
       [] {
         Bytes b = header(1, 0);
         for (int i = 0; i < 4; ++i) b = b + label(std::string(63, 'x'));
         return b + Bytes{0} + ptrQuestionTail;
       }()},
      {"more questions than bytes", header(200, 0) + name + ptrQuestionTail},
      {"more records than bytes", header(0, 255) + name + Bytes{0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 1, 2, 3, 4}},
      {"record data beyond the packet",
       header(0, 1) + name + Bytes{0, 1, 0, 1, 0, 0, 0, 30, 0, 9, 1, 2, 3, 4}},
      {"A record of 3 bytes", header(0, 1) + name + Bytes{0, 1, 0, 1, 0, 0, 0, 30, 0, 3, 1, 2, 3}},
      {"TXT string beyond its record",
       header(0, 1) + name + Bytes{0, 16, 0, 1, 0, 0, 0, 30, 0, 3, 5, 'a', 'b'}},
      {"SRV target beyond its record length",
       header(0, 1) + name + Bytes{0, 33, 0, 1, 0, 0, 0, 30, 0, 7, 0, 0, 0, 0, 0, 80, 1, 'h', 0}},
      {"name cut short", header(1, 0) + Bytes{5, 'a', 'b'}},
      {"a name through more than its pointers' limit", pointerChains(dns::maxNameHops + 1, 0)},
      {"a message through more than its pointers' limit", pointerChains(dns::maxNameHops, 48)},
  };
  for (const Case& c : cases) {
    DnsMessage m;
    EXPECT_FALSE(DnsMessage::parse(c.bytes.data(), c.bytes.size(), m)) << c.what;
  }
  // The same shapes, well formed, are read: the refusals above are the faults.
  const Bytes fine[] = {
      header(2, 0) + name + ptrQuestionTail + Bytes{1, 'b', 0xC0, 12} + ptrQuestionTail,
      header(1, 0) + label(std::string(63, 'x')) + Bytes{0} + ptrQuestionTail,
      header(0, 1) + name + Bytes{0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 1, 2, 3, 4},
      pointerChains(dns::maxNameHops, 0),
      pointerChains(dns::maxNameHops, 47),
  };
  for (const Bytes& b : fine) {
    DnsMessage m;
    EXPECT_TRUE(DnsMessage::parse(b.data(), b.size(), m));
  }
}

TEST(DnsMessage, EncoderRefusesWhatNoReaderWouldTake) {
  struct Case {
    const char* what;
    DnsName name;
  };
  const Case cases[] = {
      {"label of 64 bytes", {std::string(64, 'x'), "local"}},
      {"empty label", {"", "local"}},
      {"name beyond 255 bytes",
       {std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x'), std::string(63, 'x')}},
  };
  for (const Case& c : cases) {
    DnsMessage m;
    m.questions.push_back({c.name, dns::typePtr, false});
    Bytes out;
    EXPECT_FALSE(m.encode(out)) << c.what;
  }
}

TEST(ServiceRecords, LabelsStayWithinALabelAndWholeCharacters) {
  struct Case {
    std::string display;
    int suffix;
    std::string label;
  };
  const std::string long63 = std::string(58, 'a') + "\xC3\xA9" + "bbb";  // 63 bytes, "é" at 58
  const Case cases[] = {
      {"HOST (cam)", 1, "HOST (cam)"},
      {"HOST (cam)", 2, "HOST (cam) (2)"},
      {long63, 1, long63},
      // " (2)" needs 4 bytes: the cut falls inside "é" and backs off before it.
      {long63, 2, std::string(58, 'a') + " (2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceRecords::label(c.display, c.suffix), c.label) << c.display;
    EXPECT_LE(ServiceRecords::label(c.display, c.suffix).size(), dns::maxLabelBytes);
  }
}

TEST(DnsPacker, SplitsByTheEncodedSizeAndDropsNothing) {
  // Known answers whose targets compress against each other and against the
  // question, as a browse query lists them; then one TXT too large for a
  // datagram on its own.
  struct Case {
    const char* name;
    size_t records, txtBytes;
  };
  const Case cases[] = {
      {"fits one datagram", 3, 0},
      {"many records, names compressed", 400, 0},
      {"a record larger than a datagram goes alone", 20, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsMessage first;
    first.questions.push_back({ServiceRecords::serviceType(), dns::typePtr, false});
    std::vector<DnsMessage> sent;
    std::vector<size_t> sizes;
    DnsPacker packer(first, DnsMessage(), dns::flagTruncated, [&](DnsMessage& m, const Bytes& bytes) {
      sent.push_back(m);
      sizes.push_back(bytes.size());
    });
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.records; ++i) {
      DnsRecord r;
      r.name = ServiceRecords::serviceType();
      r.type = dns::typePtr;
      r.ttl = 30;
      r.target = ServiceRecords::instance("camera number " + std::to_string(i));
      if (i == c.records / 2 && c.txtBytes > 0) {
        r.type = dns::typeTxt;
        r.name = r.target;
        r.texts.assign(c.txtBytes / 200, std::string(200, 't'));
      }
      expected.push_back(r.target[0]);
      packer.answer(r);
    }
    packer.finish();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().questions.size(), 1u);
    std::vector<std::string> got;
    for (size_t i = 0; i < sent.size(); ++i) {
      for (const DnsRecord& r : sent[i].answers) got.push_back(r.target.empty() ? r.name[0] : r.target[0]);
      const bool oversized = sent[i].answers.size() == 1 && sent[i].answers[0].type == dns::typeTxt;
      if (!oversized) {
        EXPECT_LE(sizes[i], DnsPacker::datagramBytes) << "datagram " << i;
      }
      EXPECT_EQ((sent[i].flags & dns::flagTruncated) != 0, i + 1 < sent.size()) << "datagram " << i;
      if (i > 0) {
        EXPECT_TRUE(sent[i].questions.empty()) << "the question goes once";
      }
    }
    EXPECT_EQ(got, expected) << "every record, in order";
    // Compression lets far more than an uncompressed estimate into each.
    if (c.records == 400) {
      EXPECT_LE(sent.size(), 400 * 40 / DnsPacker::datagramBytes + 1);
    }
  }
}
