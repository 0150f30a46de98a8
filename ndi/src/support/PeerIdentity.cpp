#include "PeerIdentity.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Loopback.h"
#include "OwnedFd.h"

namespace kestrel::ndi {

namespace {

// The owner of the socket whose local end is `peer` and remote end `local`,
// by an exact lookup in the kernel's socket table (what ss(8) reads).
bool uidBySockDiag(const sockaddr_in& peer, const sockaddr_in& local, uint32_t& uid) {
  OwnedFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return false;
  timeval wait{0, 200000};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof query))
    return false;
  alignas(nlmsghdr) uint8_t reply[8192];
  const ssize_t n = ::recv(nl.get(), reply, sizeof reply, 0);
  if (n < ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return false;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return false;
  const auto* message = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  uid = message->idiag_uid;
  return true;
}

// The same from /proc/net/tcp, for kernels without socket diagnostics.
bool uidByProc(const sockaddr_in& peer, const sockaddr_in& local, uint32_t& uid) {
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  std::fgets(line, sizeof line, table);  // the column names
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned localAddress, localPort, remoteAddress, remotePort, owner;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &localAddress, &localPort,
                    &remoteAddress, &remotePort, &owner) != 5)
      continue;
    found = localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port);
    if (found) uid = owner;
  }
  std::fclose(table);
  return found;
}

}  // namespace

PeerIdentity PeerIdentity::of(int fd) { return lookUp(fd, false); }

PeerIdentity PeerIdentity::ofConnected(int fd) { return lookUp(fd, true); }

PeerIdentity PeerIdentity::lookUp(int fd, bool anyAddress) {
  PeerIdentity who;
  int domain = 0;
  socklen_t domainLength = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) == 0 && domain == AF_UNIX) {
    // The kernel recorded the peer's credentials when it connected.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      who.where = Where::localUser;
      who.id = credentials.uid;
    }
    return who;
  }
  sockaddr_in peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.sin_family != AF_INET)
    return who;
  uint32_t uid = 0;
  if ((anyAddress || isLoopback(peer)) && (uidBySockDiag(peer, local, uid) || uidByProc(peer, local, uid))) {
    who.where = Where::localUser;
    who.id = uid;
  } else if (!isLoopback(peer)) {
    who.where = Where::remoteHost;
    who.id = peer.sin_addr.s_addr;
  }
  return who;
}

}  // namespace kestrel::ndi
