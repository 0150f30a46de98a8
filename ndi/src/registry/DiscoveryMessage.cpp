#include "DiscoveryMessage.h"

#include <cstring>

namespace kestrel::ndi::discovery {

namespace {

constexpr uint8_t magic[4] = {'K', 'N', 'D', 'I'};
constexpr uint8_t flagLanScope = 0x01;

class Reader {
 public:
  Reader(const uint8_t* src, size_t sizeBytes) : at(src), left(sizeBytes) {}

  bool bytes(void* dst, size_t n) {
    if (n > left) return false;
    if (n > 0) std::memcpy(dst, at, n);
    at += n;
    left -= n;
    return true;
  }
  bool u8(uint8_t& v) { return bytes(&v, 1); }
  bool u16(uint16_t& v) {
    uint8_t b[2];
    if (!bytes(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!bytes(b, 8)) return false;
    v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return true;
  }
  // A string of `n` bytes, refused when it holds a NUL: the finder hands it out
  // as a C string.
  bool text(std::string& dst, size_t n) {
    if (n > left || std::memchr(at, 0, n) != nullptr) return false;
    dst.assign(reinterpret_cast<const char*>(at), n);
    at += n;
    left -= n;
    return true;
  }
  bool done() const { return left == 0; }

 private:
  const uint8_t* at;
  size_t left;
};

void putU16(std::vector<uint8_t>& dst, uint16_t v) {
  dst.push_back(static_cast<uint8_t>(v >> 8));
  dst.push_back(static_cast<uint8_t>(v));
}

void putU64(std::vector<uint8_t>& dst, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) dst.push_back(static_cast<uint8_t>(v >> shift));
}

bool validText(const std::string& s, size_t maxBytes) {
  return s.size() <= maxBytes && s.find('\0') == std::string::npos;
}

bool validRecord(const SourceRecord& r) {
  return !r.displayName.empty() && validText(r.displayName, DiscoveryMessage::maxNameBytes) &&
         validText(r.groups, DiscoveryMessage::maxGroupsBytes) &&
         validText(r.url, DiscoveryMessage::maxUrlBytes);
}

bool parseRecord(Reader& in, SourceRecord& r) {
  uint8_t flags = 0;
  uint16_t nameBytes = 0, groupsBytes = 0, urlBytes = 0;
  if (!in.bytes(r.id.data(), r.id.size()) || !in.u64(r.publishedNs) || !in.u8(flags) || !in.u16(nameBytes) ||
      !in.u16(groupsBytes) || !in.u16(urlBytes))
    return false;
  if ((flags & ~flagLanScope) != 0 || nameBytes == 0 || nameBytes > DiscoveryMessage::maxNameBytes ||
      groupsBytes > DiscoveryMessage::maxGroupsBytes || urlBytes > DiscoveryMessage::maxUrlBytes)
    return false;
  r.lanScope = (flags & flagLanScope) != 0;
  return in.text(r.displayName, nameBytes) && in.text(r.groups, groupsBytes) && in.text(r.url, urlBytes);
}

}  // namespace

bool SourceRecord::operator==(const SourceRecord& other) const {
  return id == other.id && publishedNs == other.publishedNs && lanScope == other.lanScope &&
         displayName == other.displayName && groups == other.groups && url == other.url;
}

size_t DiscoveryMessage::recordBytes(const SourceRecord& r) {
  return 16 + 8 + 1 + 6 + r.displayName.size() + r.groups.size() + r.url.size();
}

bool DiscoveryMessage::parse(const uint8_t* src, size_t sizeBytes, DiscoveryMessage& out) {
  if (sizeBytes > maxDatagramBytes) return false;
  Reader in(src, sizeBytes);
  uint8_t head[4];
  uint8_t ver = 0, kindByte = 0;
  uint16_t count = 0;
  if (!in.bytes(head, 4) || std::memcmp(head, magic, 4) != 0 || !in.u8(ver) || ver != version ||
      !in.u8(kindByte) || !in.u16(count))
    return false;
  out.records.clear();
  out.ids.clear();
  switch (static_cast<Kind>(kindByte)) {
    case Kind::query:
      if (count != 0) return false;
      break;
    case Kind::entry:
      if (count != 1 || sizeBytes > maxEntryBytes) return false;
      [[fallthrough]];
    case Kind::reply:
      // Each record takes at least 32 bytes, so `count` is checked against
      // the input before anything is reserved.
      if (count > (sizeBytes - headerBytes) / 32) return false;
      out.records.resize(count);
      for (SourceRecord& r : out.records)
        if (!parseRecord(in, r)) return false;
      break;
    case Kind::goodbye:
      if (count == 0 || count > maxGoodbyeIds) return false;
      out.ids.resize(count);
      for (auto& id : out.ids)
        if (!in.bytes(id.data(), id.size())) return false;
      break;
    default:
      return false;
  }
  out.kind = static_cast<Kind>(kindByte);
  return in.done();
}

bool DiscoveryMessage::encode(std::vector<uint8_t>& dst) const {
  size_t count = 0;
  switch (kind) {
    case Kind::query:
      if (!records.empty() || !ids.empty()) return false;
      break;
    case Kind::entry:
    case Kind::reply:
      if ((kind == Kind::entry && records.size() != 1) || !ids.empty() || records.size() > 0xffff)
        return false;
      for (const SourceRecord& r : records)
        if (!validRecord(r)) return false;
      count = records.size();
      break;
    case Kind::goodbye:
      if (ids.empty() || ids.size() > maxGoodbyeIds || !records.empty()) return false;
      count = ids.size();
      break;
    default:
      return false;
  }
  size_t total = headerBytes;
  for (const SourceRecord& r : records) total += recordBytes(r);
  total += 16 * ids.size();
  if (total > maxDatagramBytes) return false;

  dst.reserve(dst.size() + total);
  dst.insert(dst.end(), magic, magic + 4);
  dst.push_back(version);
  dst.push_back(static_cast<uint8_t>(kind));
  putU16(dst, static_cast<uint16_t>(count));
  for (const SourceRecord& r : records) {
    dst.insert(dst.end(), r.id.begin(), r.id.end());
    putU64(dst, r.publishedNs);
    dst.push_back(r.lanScope ? flagLanScope : 0);
    putU16(dst, static_cast<uint16_t>(r.displayName.size()));
    putU16(dst, static_cast<uint16_t>(r.groups.size()));
    putU16(dst, static_cast<uint16_t>(r.url.size()));
    dst.insert(dst.end(), r.displayName.begin(), r.displayName.end());
    dst.insert(dst.end(), r.groups.begin(), r.groups.end());
    dst.insert(dst.end(), r.url.begin(), r.url.end());
  }
  for (const auto& id : ids) dst.insert(dst.end(), id.begin(), id.end());
  return true;
}

}  // namespace kestrel::ndi::discovery
