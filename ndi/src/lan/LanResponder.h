// Answers LAN discovery queries for the sources of this host, in LAN scope
// only. One per process, shared by the adverts that need it; its thread runs
// while any of them lives and is joined by the last one's release.
//
// Queries arrive by multicast on the interfaces named in the settings, and
// by unicast to those interfaces' addresses; nothing is heard elsewhere. A
// unicast query reaches only one process of those sharing the port, so every
// responder answers for all LAN-scope entries of the registry, not only its
// own; finders merge by source id.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OwnedFd.h"
#include "RegistryDirectory.h"
#include "UdpSocket.h"

namespace kestrel::ndi::discovery {

class LanResponder {
 public:
  static constexpr uint16_t queryPort = 53810;
  // 239.255.0.0/16 is scoped to the organisation; TTL 1 keeps it on the link.
  static in_addr group();

  // The responder of this process, started on first use. Throws
  // std::system_error when the port or the group cannot be joined.
  static std::shared_ptr<LanResponder> shared();

  LanResponder();
  // Wakes and joins the thread; never throws.
  ~LanResponder();
  LanResponder(const LanResponder&) = delete;
  LanResponder& operator=(const LanResponder&) = delete;

  // Tells the finders that asked lately that `id` is gone, so they drop it at
  // once instead of at expiry. Any thread; does not block.
  void withdraw(const std::array<uint8_t, 16>& id);

 private:
  struct Querier {
    sockaddr_in address;
    std::chrono::steady_clock::time_point lastQuery;
  };

  void run();
  void remember(const sockaddr_in& from, std::chrono::steady_clock::time_point now);

  std::shared_ptr<RegistryDirectory> registry;
  // The group's socket first, then one per interface address for unicast.
  std::vector<UdpSocket> sockets;
  OwnedFd wakeRead, wakeWrite;
  std::mutex queriersMutex;
  std::vector<Querier> queriers;
  std::thread thread;
};

}  // namespace kestrel::ndi::discovery
