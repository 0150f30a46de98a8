// Who is at the other end, as the kernel or the network says and never the
// peer itself: a user of this host, or another host, one host counting as one
// user. A sender shares its connection slots out by it. A source's publisher
// is one too: the owner of the registry directory its record lies in on this
// host, or the address that answered for it on the LAN; never read from the
// record's own bytes, so no publisher can claim to be another.
#pragma once

#include <cstdint>
#include <tuple>

namespace kestrel::ndi {

struct PeerIdentity {
  enum class Where : uint8_t { unknown, localUser, remoteHost };

  Where where = Where::unknown;
  uint32_t id = 0;  // localUser: the uid; remoteHost: the IPv4 address, network byte order

  bool known() const { return where != Where::unknown; }
  bool operator==(const PeerIdentity& other) const {
    return std::tie(where, id) == std::tie(other.where, other.id);
  }
  bool operator!=(const PeerIdentity& other) const { return !(*this == other); }

  // The peer of the connected socket `fd`: on loopback the local user that
  // owns the peer's socket (the kernel's socket table says, not the peer), on
  // a Unix-domain socket the user the kernel recorded at connect
  // (SO_PEERCRED), elsewhere the peer's address; unknown where the kernel
  // does not say. Never throws; blocks briefly (one netlink round trip, or a
  // read of /proc/net/tcp where that fails).
  static PeerIdentity of(int fd);
  // The same for a connection this process made, whatever address it went
  // to: the local user owning the peer's socket when that socket is on this
  // host (in this network namespace), else the peer's host. A receiver
  // checks a sender with it, since anyone may listen on a port of this host.
  static PeerIdentity ofConnected(int fd);

 private:
  static PeerIdentity lookUp(int fd, bool anyAddress);
};

}  // namespace kestrel::ndi
