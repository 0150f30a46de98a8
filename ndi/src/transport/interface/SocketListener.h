// A listening stream socket: TCP on one local IPv4 address, or Unix-domain
// under a name in the abstract namespace, which leaves no file behind and
// is reachable only from this host's network namespace.
//
// Thread rule: one thread accepts; shutdown() may be called from any thread
// and makes a pending accept() return an invalid socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "OwnedFd.h"

namespace kestrel::ndi {

class SocketListener {
 public:
  // Binds `address`:`port` (0 picks a free port) and listens. Throws
  // std::system_error naming the address.
  explicit SocketListener(in_addr address, uint16_t port = 0);
  // Binds the abstract Unix-domain name `name` and listens. Throws
  // std::system_error when the name is taken or sockets are refused.
  explicit SocketListener(const std::string& name);

  // The TCP address bound; zero for a Unix-domain listener.
  const sockaddr_in& localAddress() const { return local; }

  // Waits up to `timeoutMs` for the next connection; an invalid socket on
  // timeout or once shut down. Blocks.
  OwnedFd accept(int timeoutMs);
  void shutdown() noexcept;
  bool isShutdown() const { return down.load(std::memory_order_acquire); }

 private:
  void listenOn(const std::string& what);

  OwnedFd socket;
  sockaddr_in local{};
  std::atomic<bool> down{false};
};

}  // namespace kestrel::ndi
