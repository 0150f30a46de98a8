/*
 * Loads a shared HMAC-SHA256 key from a key file and signs DNS messages with it by appending a
 * TSIG record. Loading splits the text into words, matches them against the key statement and
 * decodes the base64 secret. Signing computes the MAC over the message as it stands plus a set of
 * TSIG variables, and only then appends the record and raises the additional count, so a message
 * must be complete before it is signed. A separate function reads the error field out of a
 * response's TSIG record.
 */
#include "TsigKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "OwnedFd.h"
#include "Sha256.h"

namespace kestrel::ndi::unicast {

using discovery::DnsName;

namespace {

const DnsName algorithmName = {"hmac-sha256"};

// Each character adds six bits and four of them yield three bytes. Nothing but padding may follow
// the first '=', and whitespace is refused too. `out` may hold partial data when this returns
// false.
bool base64(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (v < 0 || padding > 0) return false;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0, count = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte. Two carry 12 bits, of which the
  // low 4 are dropped; three carry 18, of which the low 2 are dropped. "TWE=" leaves 79236, giving
  // 77 and 97, the bytes of "Ma".
  if (count == 1 || padding > 2) return false;
  if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return true;
}

// The words of a key file: quoted strings (quotes removed), ';', '{', '}',
// and bare words; comments (#, //) skipped.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      // Stops at the newline itself, which the next pass skips as whitespace; a comment on the
      // last line may lack one.
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == ';' || c == '{' || c == '}') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      size_t end = text.find('"', i + 1);
      // An unclosed quote discards all words, so parse() fails on its minimum count.
      if (end == std::string::npos) return {};
      out.push_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // Comment marks are not looked for inside a bare word, so an unquoted base64 value
      // containing "//" stays in one piece.
      size_t end = text.find_first_of(" \t\r\n;{}\"", i);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// Empty labels are dropped, so a name with a trailing dot equals the one without. Lower-casing
// lets parse() compare the algorithm name with plain ==.
DnsName dotted(const std::string& text) {
  DnsName name;
  std::string label;
  for (char c : text) {
    if (c == '.') {
      if (!label.empty()) name.push_back(label);
      label.clear();
    } else {
      label.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (!label.empty()) name.push_back(label);
  return name;
}

// Wire form: each label after its length byte, then a zero byte for the root, so {"a", "bc"}
// becomes 1 a 2 b c 0. Names are lower-cased because the MAC covers their bytes, and both ends
// must hash the same ones.
void putName(std::vector<uint8_t>& out, const DnsName& name) {
  for (const std::string& label : name) {
    out.push_back(static_cast<uint8_t>(label.size()));
    for (char c : label) out.push_back(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  out.push_back(0);
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool TsigKey::parse(const std::string& text, TsigKey& out) {
  std::vector<std::string> w = words(text);
  if (w.size() < 3 || w[0] != "key" || w[2] != "{") return false;
  out.name = dotted(w[1]);
  bool sha256 = false, secret = false;
  // Every statement is taken as three words: keyword, value, ';'. With an algorithm and a secret,
  // `i` goes 3, 6, 9 and stops at the "}". Unknown keywords are passed over, and a repeated one
  // replaces the earlier result.
  for (size_t i = 3; i + 2 < w.size() && w[i] != "}"; i += 3) {
    if (w[i + 2] != ";") return false;
    if (w[i] == "algorithm") sha256 = dotted(w[i + 1]) == algorithmName;
    if (w[i] == "secret") secret = base64(w[i + 1], out.secret) && !out.secret.empty();
  }
  return !out.name.empty() && sha256 && secret;
}

TsigKey TsigKey::load(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw std::invalid_argument("cannot read the key file " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::invalid_argument("the key file " + path + " is not a regular file");
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    throw std::invalid_argument("the key file " + path + " is readable by other users (chmod 600 it)");
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending, this bounds the text to 65536 + 4096 bytes however large the file
    // is.
    if (n <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  TsigKey key;
  if (!parse(text, key))
    throw std::invalid_argument("the key file " + path +
                                " holds no hmac-sha256 key as tsig-keygen writes it");
  return key;
}

void TsigKey::sign(std::vector<uint8_t>& message, uint64_t unixSeconds) const {
  std::vector<uint8_t> time;
  // The time is a 48-bit big-endian number: shifts 40 down to 0 give six bytes.
  for (int shift = 40; shift >= 0; shift -= 8) time.push_back(static_cast<uint8_t>(unixSeconds >> shift));
  // The variables the MAC covers after the message (RFC 8945 §4.3.3).
  std::vector<uint8_t> variables;
  putName(variables, name);
  put16(variables, tsig::classAny);
  variables.insert(variables.end(), 4, 0);  // TTL
  putName(variables, algorithmName);
  variables.insert(variables.end(), time.begin(), time.end());
  put16(variables, tsig::fudgeSeconds);
  put16(variables, 0);  // error
  put16(variables, 0);  // other length
  // The message goes in first, still without the TSIG record and with its old additional count.
  // Changing the order or content of these inputs changes the digest, and the server would refuse
  // the signature.
  HmacSha256 mac(secret);
  mac.add(message.data(), message.size());
  mac.add(variables.data(), variables.size());
  const Sha256::Digest digest = mac.finish();

  // The record's data repeats the algorithm, time and fudge that were hashed; they must be the
  // same values. With a 32-byte digest it comes to 61 bytes.
  std::vector<uint8_t> data;
  putName(data, algorithmName);
  data.insert(data.end(), time.begin(), time.end());
  put16(data, tsig::fudgeSeconds);
  put16(data, static_cast<uint32_t>(digest.size()));
  data.insert(data.end(), digest.begin(), digest.end());
  data.push_back(message[0]);  // original id
  data.push_back(message[1]);
  put16(data, 0);
  put16(data, 0);

  putName(message, name);
  put16(message, tsig::typeTsig);
  put16(message, tsig::classAny);
  message.insert(message.end(), 4, 0);
  put16(message, static_cast<uint32_t>(data.size()));
  message.insert(message.end(), data.begin(), data.end());
  // Bytes 10 and 11 of the DNS header are the additional count, so `message` must hold at least
  // the 12-byte header. The carry matters: 0x00 0xFF becomes 0x01 0x00.
  const uint32_t additionals = (static_cast<uint32_t>(message[10]) << 8 | message[11]) + 1;
  message[10] = static_cast<uint8_t>(additionals >> 8);
  message[11] = static_cast<uint8_t>(additionals);
}

// Returns 0 both for a TSIG record reporting no error and when the record is absent or too short.
uint16_t tsigError(const discovery::DnsMessage& response) {
  for (const discovery::DnsRecord& r : response.additionals) {
    if (r.type != tsig::typeTsig) continue;
    // Algorithm name (uncompressed), time 6, fudge 2, MAC size 2, MAC, id 2, error 2.
    size_t at = 0;
    const std::vector<uint8_t>& d = r.data;
    while (at < d.size() && d[at] != 0) at += d[at] + 1u;
    // Steps over the name's closing zero, the time and the fudge. For "hmac-sha256" the zero is at
    // 12, so the MAC size is at 21; with a 32-byte MAC the error is at 57.
    at += 1 + 6 + 2;
    if (at + 2 > d.size()) return 0;
    size_t macBytes = static_cast<size_t>(d[at]) << 8 | d[at + 1];
    at += 2 + macBytes + 2;
    if (at + 2 > d.size()) return 0;
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
  }
  return 0;
}

}  // namespace kestrel::ndi::unicast
