#include "SourceUrl.h"

#include <arpa/inet.h>

namespace kestrel::ndi {

std::vector<sockaddr_in> SourceUrl::parse(const std::string& url) {
  std::vector<sockaddr_in> peers;
  std::string rest = url.compare(0, 6, "tcp://") == 0 ? url.substr(6) : url;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size() || item.size() - colon > 6)
      return {};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (::inet_pton(AF_INET, item.substr(0, colon).c_str(), &peer.sin_addr) != 1) return {};
    unsigned long port = 0;
    for (size_t i = colon + 1; i < item.size(); ++i) {
      if (item[i] < '0' || item[i] > '9') return {};
      port = port * 10 + unsigned(item[i] - '0');
    }
    if (port == 0 || port > 65535) return {};
    peer.sin_port = htons(uint16_t(port));
    peers.push_back(peer);
    start = end + 1;
  }
  return peers;
}

}  // namespace kestrel::ndi
