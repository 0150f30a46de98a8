// A finder's side of the LAN scope: asks the named interfaces' multicast
// group and the listed hosts for their sources, and keeps what they answer
// until it expires. Not thread-safe: its finder calls it under its own lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "DiscoveryMessage.h"
#include "UdpSocket.h"

namespace kestrel::ndi::discovery {

class LanQuerier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto queryInterval = std::chrono::milliseconds(400);
  // Four missed answers in a row: the source is gone.
  static constexpr auto expiry = std::chrono::milliseconds(1700);
  static constexpr size_t maxRemote = 256;

  // `hosts`: names or addresses to ask by unicast; one that does not resolve
  // is skipped. Resolving may block (DNS). Throws std::system_error.
  LanQuerier(const std::vector<in_addr>& interfaces, const std::vector<std::string>& hosts);

  // Sends the queries when due, takes in every answer waiting, drops expired
  // sources. Never throws, never blocks.
  void update(Clock::time_point now);

  // Sources answered lately, URLs made reachable from here.
  template <typename Visit>
  void forEachLive(Visit&& visit) const {
    for (const auto& [id, remote] : remotes) visit(remote.record);
  }

  // Readable when an answer waits; for poll() while the finder waits.
  int fd() const { return socket.fd(); }

  // In a URL "tcp://HOST:PORT,HOST:PORT.../..." a loopback HOST names the
  // answering host itself: it becomes `from`. Other URLs pass unchanged.
  static std::string reachableUrl(const std::string& url, in_addr from);

 private:
  struct Remote {
    SourceRecord record;
    Clock::time_point expires;
  };

  void sendQueries();
  void take(const DiscoveryMessage& message, in_addr from, Clock::time_point now);

  UdpSocket socket;
  std::vector<in_addr> interfaces;
  std::vector<sockaddr_in> unicastTargets;
  Clock::time_point nextQuery{};
  std::map<std::array<uint8_t, 16>, Remote> remotes;
  std::vector<uint8_t> datagram;
  DiscoveryMessage message;
};

}  // namespace kestrel::ndi::discovery
