#include "SourceUrl.h"

#include <arpa/inet.h>

#include <cstring>

namespace kestrel::ndi {

namespace {

bool parseAddress(const std::string& item, sockaddr_in& peer) {
  const size_t colon = item.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == item.size() || item.size() - colon > 6)
    return false;
  peer = sockaddr_in{};
  peer.sin_family = AF_INET;
  if (::inet_pton(AF_INET, item.substr(0, colon).c_str(), &peer.sin_addr) != 1) return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < item.size(); ++i) {
    if (item[i] < '0' || item[i] > '9') return false;
    port = port * 10 + unsigned(item[i] - '0');
  }
  if (port == 0 || port > 65535) return false;
  peer.sin_port = htons(uint16_t(port));
  return true;
}

bool validLocalName(const std::string& name) {
  if (name.empty() || name.size() > SourceUrl::maxLocalNameBytes) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

}  // namespace

SourceUrl SourceUrl::parse(const std::string& url) {
  SourceUrl parsed;
  const size_t schemeEnd = std::strlen(scheme);
  const std::string rest = url.compare(0, schemeEnd, scheme) == 0 ? url.substr(schemeEnd) : url;
  const size_t schemeBytes = std::strlen(localScheme);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    if (item.compare(0, schemeBytes, localScheme) == 0) {
      if (!parsed.local.empty() || !validLocalName(item.substr(schemeBytes))) return {};
      parsed.local = item.substr(schemeBytes);
    } else {
      sockaddr_in peer;
      if (!parseAddress(item, peer)) return {};
      parsed.tcp.push_back(peer);
    }
    start = end + 1;
  }
  return parsed;
}

std::string SourceUrl::text() const {
  std::string out = scheme;
  for (const sockaddr_in& peer : tcp)
    out += (out.size() > std::strlen(scheme) ? "," : "") + formatAddress(peer);
  if (!local.empty()) out += (out.size() > std::strlen(scheme) ? "," : "") + std::string(localScheme) + local;
  return out;
}

uint16_t SourceUrl::firstPort() const { return tcp.empty() ? 0 : ntohs(tcp.front().sin_port); }

std::string formatAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace kestrel::ndi
