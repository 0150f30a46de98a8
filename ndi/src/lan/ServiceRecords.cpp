#include "ServiceRecords.h"

#include <arpa/inet.h>
#include <unistd.h>

namespace kestrel::ndi::discovery {

namespace {

DnsName withType(std::vector<std::string> front, const DnsName& domain) {
  front.emplace_back("_kestrelvid");
  front.emplace_back("_tcp");
  front.insert(front.end(), domain.begin(), domain.end());
  return front;
}

}  // namespace

in_addr ServiceRecords::group() {
  in_addr a{};
  a.s_addr = htonl(0xE00000FB);
  return a;
}

sockaddr_in ServiceRecords::groupEndpoint() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = group();
  return to;
}

DnsName ServiceRecords::localDomain() { return {"local"}; }

DnsName ServiceRecords::serviceType(const DnsName& domain) { return withType({}, domain); }

DnsName ServiceRecords::serviceEnumeration() { return {"_services", "_dns-sd", "_udp", "local"}; }

DnsName ServiceRecords::subtype(const std::string& group, const DnsName& domain) {
  if (group.empty() || group.size() + 1 > dns::maxLabelBytes) return {};
  return withType({"_" + group, "_sub"}, domain);
}

DnsName ServiceRecords::instance(const std::string& label, const DnsName& domain) {
  return withType({label}, domain);
}

bool ServiceRecords::instanceLabel(const DnsName& name, std::string& label) {
  if (name.size() != 4 || !sameName(DnsName(name.begin() + 1, name.end()), serviceType())) return false;
  label = name[0];
  return true;
}

DnsName ServiceRecords::hostName(in_addr interface) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') host[0] = 'h', host[1] = '\0';
  std::string label;
  for (const char* c = host; *c != '\0' && *c != '.' && label.size() < 40; ++c) {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    label += plain ? *c : '-';
  }
  const uint32_t a = ntohl(interface.s_addr);
  for (int shift = 24; shift >= 0; shift -= 8) label += "-" + std::to_string((a >> shift) & 0xFF);
  return {label, "local"};
}

std::string ServiceRecords::label(const std::string& displayName, int suffix) {
  const std::string tail = suffix > 1 ? " (" + std::to_string(suffix) + ")" : "";
  std::string head = displayName;
  if (head.size() + tail.size() > dns::maxLabelBytes) {
    size_t cut = dns::maxLabelBytes - tail.size();
    // Never inside a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<uint8_t>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  if (head.empty()) head = "source";
  return head + tail;
}

std::vector<std::string> ServiceRecords::splitGroups(const std::string& text) {
  std::vector<std::string> groups;
  std::string item;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      if (b != std::string::npos) groups.push_back(item.substr(b, e - b + 1));
      item.clear();
    } else {
      item.push_back(lowerAscii(text[i]));
    }
  }
  if (groups.empty()) groups.push_back("public");
  return groups;
}

std::vector<std::string> ServiceRecords::txt(const std::array<uint8_t, 16>& id, const std::string& url,
                                             const std::string& groups) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : id) hex += {digits[b >> 4], digits[b & 15]};
  std::vector<std::string> texts = {"txtvers=1", "id=" + hex, "url=" + url.substr(0, 251)};
  if (!groups.empty()) texts.push_back("groups=" + groups.substr(0, 248));
  return texts;
}

bool ServiceRecords::txtValue(const std::vector<std::string>& texts, const std::string& key,
                              std::string& value) {
  // RFC 6763 §6.4: keys compare without case; the first occurrence counts.
  for (const std::string& t : texts) {
    size_t eq = t.find('=');
    std::string k = t.substr(0, eq);
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size(); ++i) same = same && (k[i] | 0x20) == (key[i] | 0x20);
    if (!same) continue;
    value = eq == std::string::npos ? std::string() : t.substr(eq + 1);
    return true;
  }
  return false;
}

bool ServiceRecords::parseId(const std::string& hex, std::array<uint8_t, 16>& id) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    id[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : id[i / 2] | v);
  }
  return true;
}

}  // namespace kestrel::ndi::discovery
