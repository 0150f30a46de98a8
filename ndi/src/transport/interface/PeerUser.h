// Who is at the other end of an accepted connection, so that a sender can
// share its connection slots out fairly: on loopback the local user that owns
// the peer's socket (the kernel's socket table says, not the peer), on a
// Unix-domain socket the user the kernel recorded at connect (SO_PEERCRED),
// elsewhere the peer's address, one host counting as one user.
#pragma once

#include <cstdint>
#include <tuple>

namespace kestrel::ndi {

struct PeerUser {
  enum class Kind : uint8_t { localUser, localUnknown, remoteHost };

  Kind kind = Kind::localUnknown;
  uint32_t id = 0;  // localUser: the uid; remoteHost: the IPv4 address, network byte order

  bool operator==(const PeerUser& other) const {
    return std::tie(kind, id) == std::tie(other.kind, other.id);
  }
  bool operator!=(const PeerUser& other) const { return !(*this == other); }

  // The peer of the connected socket `fd`. Never throws; blocks briefly (one
  // netlink round trip, or a read of /proc/net/tcp where that fails).
  static PeerUser of(int fd);
  // The same for a connection this process made, whatever address it went
  // to: the local user owning the peer's socket when that socket is on this
  // host (in this network namespace), else the peer's host. A receiver
  // checks a sender with it, since anyone may listen on a port of this host.
  static PeerUser ofConnected(int fd);

 private:
  static PeerUser lookUp(int fd, bool anyAddress);
};

}  // namespace kestrel::ndi
