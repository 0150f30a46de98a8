// A non-blocking IPv4 UDP socket for the LAN scope of discovery. Throws
// std::system_error naming the operation; not thread-safe except send(),
// which may run beside receive() on another thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

class UdpSocket {
 public:
  UdpSocket();

  // Binds to `address`:`port`; `shared` lets other sockets of this host bind
  // the same (SO_REUSEADDR and SO_REUSEPORT, as every mDNS responder does).
  void bind(in_addr address, uint16_t port, bool shared);
  // Receives datagrams sent to `group` on the interface of `interface`.
  void joinGroup(in_addr group, in_addr interface);
  // Multicast sent from here leaves by `interface` with IP TTL 255 (RFC
  // 6762 §11; a link-local group is never routed) and loops back to the
  // other sockets of this host.
  void setMulticastInterface(in_addr interface);
  // Asks for receive and send buffers of `bytes`, beyond the system's
  // default cap where the process may; returns the receive buffer granted.
  int growReceiveBuffer(int bytes);

  // False when the datagram was not sent (no route, or a buffer still full
  // after about 50 ms).
  bool send(const sockaddr_in& to, const uint8_t* src, size_t sizeBytes) const;
  // send() by `interface` (setMulticastInterface first); false, sending
  // nothing, when the interface cannot be set (it went away).
  bool sendVia(in_addr interface, const sockaddr_in& to, const std::vector<uint8_t>& bytes);
  // Bytes of the next datagram, or -1 when none is waiting. `local` is the
  // address of the interface it arrived on (the destination for unicast).
  ptrdiff_t receive(uint8_t* dst, size_t capacityBytes, sockaddr_in& from, in_addr& local) const;
  ptrdiff_t receive(uint8_t* dst, size_t capacityBytes, sockaddr_in& from) const {
    in_addr local;
    return receive(dst, capacityBytes, from, local);
  }

  int fd() const { return socketFd.get(); }

 private:
  OwnedFd socketFd;
};

}  // namespace kestrel::ndi::discovery
