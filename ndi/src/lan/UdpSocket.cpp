#include "UdpSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrel::ndi::discovery {

namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

UdpSocket::UdpSocket() : socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)) {
  if (!socketFd) throw std::system_error(errno, std::generic_category(), "cannot create discovery socket");
  // Multicast for groups joined elsewhere on this host stays out.
  int off = 0, on = 1;
  ::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ::setsockopt(socketFd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void UdpSocket::bind(in_addr address, uint16_t port, bool shared) {
  int on = 1;
  if (shared) {
    check(::setsockopt(socketFd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on),
          "cannot share discovery port");
    check(::setsockopt(socketFd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on),
          "cannot share discovery port");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = address;
  check(::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a),
        "cannot bind discovery socket");
}

void UdpSocket::joinGroup(in_addr group, in_addr interface) {
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface = interface;
  check(::setsockopt(socketFd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m),
        "cannot join discovery multicast group");
}

void UdpSocket::setMulticastInterface(in_addr interface) {
  unsigned char ttl = 255, loop = 1;
  check(::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl),
        "cannot set discovery multicast TTL");
  check(::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop),
        "cannot loop discovery multicast");
  check(::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface),
        "cannot set discovery multicast interface");
}

bool UdpSocket::sendVia(in_addr interface, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
  try {
    setMulticastInterface(interface);
  } catch (const std::system_error&) {
    return false;
  }
  return send(to, bytes.data(), bytes.size());
}

int UdpSocket::growReceiveBuffer(int bytes) {
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // The same for bursts sent.
  if (::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(socketFd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
  return granted;
}

bool UdpSocket::send(const sockaddr_in& to, const uint8_t* src, size_t sizeBytes) const {
  // A burst (a thousand sources answered at once) may fill the send buffer:
  // waited out a few times briefly, never for long.
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(socketFd.get(), src, sizeBytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
    if (n >= 0) return n == static_cast<ssize_t>(sizeBytes);
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || attempt == 5) return false;
    pollfd p{socketFd.get(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

ptrdiff_t UdpSocket::receive(uint8_t* dst, size_t capacityBytes, sockaddr_in& from, in_addr& local) const {
  for (;;) {
    iovec io{dst, capacityBytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socketFd.get(), &m, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A datagram larger than the buffer is dropped, not parsed cut short.
    if ((m.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > capacityBytes ||
        m.msg_namelen != sizeof from || from.sin_family != AF_INET)
      continue;
    local.s_addr = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = info.ipi_spec_dst;
      }
    return n;
  }
}

}  // namespace kestrel::ndi::discovery
