// A non-blocking IPv4 UDP socket for the LAN scope of discovery. Throws
// std::system_error naming the operation; not thread-safe except send(),
// which may run beside receive() on another thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

class UdpSocket {
 public:
  UdpSocket();

  // Binds to `address`:`port` (a group address receives only that group's
  // datagrams); `shared` lets other sockets of this host bind the same.
  void bind(in_addr address, uint16_t port, bool shared);
  // Receives datagrams sent to `group` on the interface of `interface`.
  void joinGroup(in_addr group, in_addr interface);
  // Multicast sent from here leaves by `interface`, TTL 1: never routed.
  void setMulticastInterface(in_addr interface);

  // False when the datagram was not sent (full buffer, no route).
  bool send(const sockaddr_in& to, const uint8_t* src, size_t sizeBytes) const;
  // Bytes of the next datagram, or -1 when none is waiting.
  ptrdiff_t receive(uint8_t* dst, size_t capacityBytes, sockaddr_in& from) const;

  int fd() const { return socketFd.get(); }

 private:
  OwnedFd socketFd;
};

}  // namespace kestrel::ndi::discovery
