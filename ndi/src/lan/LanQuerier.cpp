#include "LanQuerier.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "LanResponder.h"
#include "Loopback.h"

namespace kestrel::ndi::discovery {

LanQuerier::LanQuerier(const std::vector<in_addr>& lanInterfaces, const std::vector<std::string>& hosts)
    : interfaces(lanInterfaces), datagram(DiscoveryMessage::maxDatagramBytes) {
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  socket.bind(any, 0, false);
  for (const std::string& host : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    to.sin_port = htons(LanResponder::queryPort);
    unicastTargets.push_back(to);
  }
}

std::string LanQuerier::reachableUrl(const std::string& url, in_addr from) {
  static const char scheme[] = "tcp://";
  const size_t listBegin = sizeof scheme - 1;
  if (url.compare(0, listBegin, scheme) != 0) return url;
  const size_t listEnd = std::min(url.find('/', listBegin), url.size());
  char fromText[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from, fromText, sizeof fromText);
  std::string out = url.substr(0, listBegin);
  // A comma-separated list of HOST:PORT; each loopback HOST is replaced.
  for (size_t begin = listBegin; begin <= listEnd;) {
    size_t end = std::min(url.find(',', begin), listEnd);
    std::string item = url.substr(begin, end - begin);
    size_t colon = item.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : item.substr(0, colon);
    in_addr a{};
    bool loopback = host == "localhost" || (::inet_pton(AF_INET, host.c_str(), &a) == 1 && isLoopback(a));
    if (begin > listBegin) out += ',';
    out += loopback ? fromText + item.substr(colon) : item;
    begin = end + 1;
  }
  return out + url.substr(listEnd);
}

void LanQuerier::sendQueries() {
  DiscoveryMessage query;
  query.kind = DiscoveryMessage::Kind::query;
  std::vector<uint8_t> bytes;
  if (!query.encode(bytes)) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(LanResponder::queryPort);
  to.sin_addr = LanResponder::group();
  for (const in_addr& interface : interfaces) {
    try {
      socket.setMulticastInterface(interface);
    } catch (const std::system_error&) {
      continue;
    }
    socket.send(to, bytes.data(), bytes.size());
  }
  for (const sockaddr_in& target : unicastTargets) socket.send(target, bytes.data(), bytes.size());
}

void LanQuerier::take(const DiscoveryMessage& m, in_addr from, Clock::time_point now) {
  if (m.kind == DiscoveryMessage::Kind::goodbye) {
    for (const auto& id : m.ids) remotes.erase(id);
    return;
  }
  if (m.kind != DiscoveryMessage::Kind::reply) return;
  for (const SourceRecord& r : m.records) {
    if (!r.lanScope) continue;
    auto it = remotes.find(r.id);
    if (it == remotes.end()) {
      if (remotes.size() >= maxRemote) continue;
      it = remotes.emplace(r.id, Remote{r, now}).first;
      it->second.record.url = reachableUrl(r.url, from);
      it->second.record.publisher = {Publisher::Where::lan, 0, from.s_addr};
    }
    it->second.expires = now + expiry;
  }
}

void LanQuerier::update(Clock::time_point now) {
  if (now >= nextQuery) {
    sendQueries();
    nextQuery = now + queryInterval;
  }
  sockaddr_in from{};
  ptrdiff_t n;
  // Bounded, so a flood cannot hold the finder here.
  for (int i = 0; i < 256 && (n = socket.receive(datagram.data(), datagram.size(), from)) >= 0; ++i)
    if (DiscoveryMessage::parse(datagram.data(), static_cast<size_t>(n), message))
      take(message, from.sin_addr, now);
  for (auto it = remotes.begin(); it != remotes.end();)
    it = it->second.expires <= now ? remotes.erase(it) : std::next(it);
}

}  // namespace kestrel::ndi::discovery
