// Which packets come from the link they arrived by (RFC 6762 §11): a source
// on a subnet of the receiving interface's IPv4 addresses. Read from the
// system when made; immutable after, so any thread may ask.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace kestrel::ndi::discovery {

class OnLink {
 public:
  // `interfaces`: the addresses of the interfaces listened on.
  explicit OnLink(const std::vector<in_addr>& interfaces);

  // Whether `source` is on a subnet of the interface with address `local`:
  // false for an interface not listened on, true for any when the system
  // said nothing of its interfaces (nothing to tell by).
  bool contains(in_addr local, in_addr source) const;

 private:
  struct Subnet {
    uint32_t local, network, mask;  // network order
  };
  std::vector<Subnet> subnets;
};

}  // namespace kestrel::ndi::discovery
