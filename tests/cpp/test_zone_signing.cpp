// The signing under the zone's updates: SHA-256 against FIPS 180 examples,
// HMAC-SHA256 against RFC 4231, and the key files tsig-keygen writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sha256.h"
#include "TsigKey.h"

namespace {

using kestrel::ndi::unicast::Sha256;
using kestrel::ndi::unicast::TsigKey;

// Takes the characters without a terminating zero, which would change every digest; an empty text
// gives an empty vector.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<uint8_t> repeated(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// Two digits make one byte, so the 50-digit key below becomes 25 bytes. The condition i + 1 < size
// leaves out a lone last digit.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// High half first and in lower case, as the expected strings are written: 0xe3 gives "e3".
std::string hexOf(const Sha256::Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

TEST(Sha256, FipsExamples) {
  struct Case {
    std::vector<uint8_t> message;
    const char* digest;
  };
  // The empty message has length 0 and its data() may be null, so the hash must not read through
  // the pointer in that case.
  const Case cases[] = {
      {bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding spills into a second block.
      {bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {repeated('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(hexOf(Sha256::of(c.message.data(), c.message.size())), c.digest);
  // Fed in uneven pieces, the same digest.
  const std::vector<uint8_t> m = repeated('a', 1000);
  // Steps run 1, 4, 13, 40, 24, 73 and so on, and the added 1 keeps them from reaching 0. The
  // fifth piece covers bytes 58 to 81 and so crosses the 64-byte block boundary; min() trims the
  // last piece to what is left.
  Sha256 pieces;
  for (size_t at = 0, step = 1; at < m.size(); at += step, step = step * 3 % 97 + 1)
    pieces.add(m.data() + at, std::min(step, m.size() - at));
  EXPECT_EQ(pieces.finish(), Sha256::of(m.data(), m.size()));
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  // Keys of 20, 4 and 25 bytes are shorter than the 64-byte block and get padded with zeros; the
  // one of 131 bytes takes the other path.
  const Case cases[] = {
      {repeated(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than the block is hashed first.
      {repeated(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(hexOf(Sha256::hmac(c.key, c.data.data(), c.data.size())), c.mac);
}

TEST(TsigKeyFile, ParsesWhatTsigKeygenWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool parses;
  };
  // Accepted are a comment line, a name with or without quotes, the two statements in either order
  // and the algorithm in capitals. Refused are another algorithm, a missing secret, a character
  // outside base64, a missing semicolon and an empty file.
  const Case cases[] = {
      {"key \"studio-key\" {\n\talgorithm hmac-sha256;\n\tsecret \"SmVmZQ==\";\n};\n", true},
      {"# made by hand\nkey studio-key. { secret \"SmVmZQ==\"; algorithm HMAC-SHA256; };", true},
      {"key \"k\" { algorithm hmac-md5; secret \"SmVmZQ==\"; };", false},
      {"key \"k\" { algorithm hmac-sha256; };", false},
      {"key \"k\" { algorithm hmac-sha256; secret \"Sm*mZQ==\"; };", false},
      {"key \"k\" { algorithm hmac-sha256; secret \"SmVmZQ==\" };", false},
      {"", false},
  };
  for (const Case& c : cases) {
    TsigKey key;
    EXPECT_EQ(TsigKey::parse(c.text, key), c.parses) << c.text;
    // Parses a second time into the key already filled: the secret has to be replaced, not
    // appended to, or the comparison below would fail.
    if (c.parses && TsigKey::parse(c.text, key)) {
      EXPECT_EQ(key.secret, bytes("Jefe"));
      // Both accepted texts must give the same single label, so the quotes of the first and the
      // trailing dot of the second are not part of the name.
      EXPECT_EQ(key.name, kestrel::ndi::discovery::DnsName{"studio-key"});
    }
  }
}

}  // namespace
