#include "DnsMessage.h"

#include <map>

namespace kestrel::ndi::discovery {

namespace {

class Reader {
 public:
  Reader(const uint8_t* bytes, size_t sizeBytes) : src(bytes), size(sizeBytes) {}

  bool u8(uint8_t& v) {
    if (at + 1 > size) return false;
    v = src[at++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (at + 2 > size) return false;
    v = static_cast<uint16_t>(src[at] << 8 | src[at + 1]);
    at += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    return true;
  }

  // A name at the reading position; pointers only run backwards, so every
  // jump lands strictly before the last and the walk ends, and the hops of
  // the name and of the whole message are counted against their limits.
  bool name(DnsName& out) {
    out.clear();
    size_t pos = at, wireBytes = 1, nameHops = 0;
    bool jumped = false;
    size_t limit = at;  // a pointer must land before this
    for (;;) {
      if (pos >= size) return false;
      const uint8_t length = src[pos];
      if ((length & 0xC0) == 0xC0) {
        if (pos + 2 > size) return false;
        const size_t target = static_cast<size_t>(length & 0x3F) << 8 | src[pos + 1];
        if (!jumped) at = pos + 2;
        if (target >= limit || ++nameHops > dns::maxNameHops || ++hops > dns::maxMessageHops) return false;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // 0x40 and 0x80 label types are obsolete
      if (length == 0) {
        if (!jumped) at = pos + 1;
        return true;
      }
      wireBytes += 1u + length;
      if (wireBytes > dns::maxNameBytes || pos + 1 + length > size) return false;
      out.emplace_back(reinterpret_cast<const char*>(src + pos + 1), length);
      pos += 1u + length;
    }
  }

  size_t position() const { return at; }
  size_t left() const { return size - at; }
  void skipTo(size_t pos) { at = pos; }
  const uint8_t* here() const { return src + at; }

 private:
  const uint8_t* src;
  size_t size;
  size_t at = 0;
  size_t hops = 0;  // pointers followed in the whole message
};

// The smallest a question (root name, type, class) and a record (root name,
// type, class, TTL, length) can be: a count beyond what is left is refused
// before anything is allocated for it.
constexpr size_t minQuestionBytes = 5;
constexpr size_t minRecordBytes = 11;

bool readRecord(Reader& r, DnsRecord& out) {
  uint16_t cls, length;
  if (!r.name(out.name) || !r.u16(out.type) || !r.u16(cls) || !r.u32(out.ttl) || !r.u16(length)) return false;
  out.cacheFlush = (cls & dns::topBit) != 0;
  out.recordClass = cls & static_cast<uint16_t>(~dns::topBit);
  if (length > r.left()) return false;
  const size_t end = r.position() + length;
  switch (out.type) {
    case dns::typePtr:
      if (!r.name(out.target)) return false;
      break;
    case dns::typeSrv:
      if (!r.u16(out.priority) || !r.u16(out.weight) || !r.u16(out.port) || !r.name(out.target)) return false;
      break;
    case dns::typeTxt:
      while (r.position() < end) {
        uint8_t n;
        if (!r.u8(n) || r.position() + n > end) return false;
        out.texts.emplace_back(reinterpret_cast<const char*>(r.here()), n);
        r.skipTo(r.position() + n);
      }
      break;
    case dns::typeA:
      if (length != 4) return false;
      [[fallthrough]];
    case dns::typeAaaa:
      if (out.type == dns::typeAaaa && length != 16) return false;
      [[fallthrough]];
    default:
      out.data.assign(r.here(), r.here() + length);
      r.skipTo(end);
  }
  return r.position() == end;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& bytes) : out(bytes) {}

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }

  // With `compress`, each suffix already written is replaced by a pointer.
  bool name(const DnsName& name, bool compress) {
    size_t wireBytes = 1;
    for (const std::string& label : name) {
      if (label.empty() || label.size() > dns::maxLabelBytes) return false;
      wireBytes += 1 + label.size();
    }
    if (wireBytes > dns::maxNameBytes) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      std::string key;
      for (size_t j = i; j < name.size(); ++j) key += lowerAscii(name[j]) + '\0';
      if (compress) {
        auto it = suffixes.find(key);
        if (it != suffixes.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return true;
        }
        if (out.size() < 0x3FFF) suffixes.emplace(key, static_cast<uint16_t>(out.size()));
      }
      u8(static_cast<uint8_t>(name[i].size()));
      out.insert(out.end(), name[i].begin(), name[i].end());
    }
    u8(0);
    return true;
  }

  bool recordData(const DnsRecord& r, bool compress) {
    switch (r.type) {
      case dns::typePtr:
        return name(r.target, compress);
      case dns::typeSrv:
        u16(r.priority);
        u16(r.weight);
        u16(r.port);
        // RFC 2782: the target is never compressed, so other readers agree.
        return name(r.target, false);
      case dns::typeTxt:
        if (r.texts.empty()) u8(0);  // RFC 6763 §6.1: never empty
        for (const std::string& t : r.texts) {
          if (t.size() > 255) return false;
          u8(static_cast<uint8_t>(t.size()));
          out.insert(out.end(), t.begin(), t.end());
        }
        return true;
      default:
        out.insert(out.end(), r.data.begin(), r.data.end());
        return true;
    }
  }

  bool record(const DnsRecord& r) {
    if (!name(r.name, true)) return false;
    u16(r.type);
    u16(static_cast<uint16_t>(r.recordClass | (r.cacheFlush ? dns::topBit : 0)));
    u32(r.ttl);
    const size_t lengthAt = out.size();
    u16(0);
    if (!recordData(r, true)) return false;
    const size_t length = out.size() - lengthAt - 2;
    if (length > 0xFFFF) return false;
    out[lengthAt] = static_cast<uint8_t>(length >> 8);
    out[lengthAt + 1] = static_cast<uint8_t>(length);
    return true;
  }

 private:
  std::vector<uint8_t>& out;
  std::map<std::string, uint16_t> suffixes;
};

}  // namespace

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool sameName(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (lowerAscii(a[i][j]) != lowerAscii(b[i][j])) return false;
  }
  return true;
}

std::string nameText(const DnsName& name) {
  std::string out;
  for (const std::string& label : name) {
    if (!out.empty()) out += '.';
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

bool DnsRecord::sameData(const DnsRecord& other) const {
  return type == other.type && recordClass == other.recordClass && sameName(name, other.name) &&
         DnsMessage::canonicalData(*this) == DnsMessage::canonicalData(other);
}

std::vector<uint8_t> DnsMessage::canonicalData(const DnsRecord& record) {
  std::vector<uint8_t> bytes;
  Writer w(bytes);
  if (!w.recordData(record, false)) bytes.clear();
  return bytes;
}

bool DnsMessage::parse(const uint8_t* src, size_t sizeBytes, DnsMessage& out) {
  Reader r(src, sizeBytes);
  uint16_t counts[4];
  if (!r.u16(out.id) || !r.u16(out.flags)) return false;
  for (uint16_t& c : counts)
    if (!r.u16(c)) return false;
  const size_t least = counts[0] * minQuestionBytes +
                       (static_cast<size_t>(counts[1]) + counts[2] + counts[3]) * minRecordBytes;
  if (least > r.left()) return false;
  out.questions.assign(counts[0], {});
  for (DnsQuestion& q : out.questions) {
    uint16_t cls;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
    q.unicastResponse = (cls & dns::topBit) != 0;
  }
  std::vector<DnsRecord>* sections[] = {&out.answers, &out.authorities, &out.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->assign(counts[s + 1], {});
    for (DnsRecord& record : *sections[s])
      if (!readRecord(r, record)) return false;
  }
  // Bytes after the last record are tolerated: some stacks pad.
  return true;
}

bool DnsMessage::encode(std::vector<uint8_t>& out) const {
  out.clear();
  if (questions.size() > 0xFFFF || answers.size() > 0xFFFF || authorities.size() > 0xFFFF ||
      additionals.size() > 0xFFFF)
    return false;
  Writer w(out);
  w.u16(id);
  w.u16(flags);
  w.u16(static_cast<uint16_t>(questions.size()));
  w.u16(static_cast<uint16_t>(answers.size()));
  w.u16(static_cast<uint16_t>(authorities.size()));
  w.u16(static_cast<uint16_t>(additionals.size()));
  for (const DnsQuestion& q : questions) {
    if (!w.name(q.name, true)) return false;
    w.u16(q.type);
    w.u16(static_cast<uint16_t>(dns::classIn | (q.unicastResponse ? dns::topBit : 0)));
  }
  for (const auto* section : {&answers, &authorities, &additionals})
    for (const DnsRecord& record : *section)
      if (!w.record(record)) return false;
  return true;
}

}  // namespace kestrel::ndi::discovery
