// A listening TCP socket bound to one local IPv4 address.
//
// Thread rule: one thread accepts; shutdown() may be called from any thread
// and makes a pending accept() return an invalid socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "OwnedFd.h"

namespace kestrel::ndi {

class SocketListener {
 public:
  // Binds `address`:`port` (0 picks a free port) and listens. Throws
  // std::system_error naming the address.
  explicit SocketListener(in_addr address, uint16_t port = 0);

  const sockaddr_in& localAddress() const { return local; }

  // Waits up to `timeoutMs` for the next connection; an invalid socket on
  // timeout or once shut down. Blocks.
  OwnedFd accept(int timeoutMs);
  void shutdown() noexcept;
  bool isShutDown() const { return down.load(std::memory_order_acquire); }

 private:
  OwnedFd socket;
  sockaddr_in local{};
  std::atomic<bool> down{false};
};

}  // namespace kestrel::ndi
