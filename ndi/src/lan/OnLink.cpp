#include "OnLink.h"

#include <ifaddrs.h>

#include <string>

namespace kestrel::ndi::discovery {

namespace {

uint32_t addressOf(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr; }

}  // namespace

OnLink::OnLink(const std::vector<in_addr>& interfaces) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return;
  for (const in_addr& local : interfaces) {
    std::string name;
    for (const ifaddrs* i = all; i != nullptr && name.empty(); i = i->ifa_next)
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
          addressOf(i->ifa_addr) == local.s_addr)
        name = i->ifa_name;
    // Every IPv4 subnet of that interface, under each of its addresses: the
    // kernel names the one it picks as where a packet arrived.
    std::vector<Subnet> found;
    for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next)
      if (!name.empty() && name == i->ifa_name && i->ifa_addr != nullptr &&
          i->ifa_addr->sa_family == AF_INET && i->ifa_netmask != nullptr) {
        const uint32_t mask = addressOf(i->ifa_netmask);
        found.push_back({addressOf(i->ifa_addr), addressOf(i->ifa_addr) & mask, mask});
      }
    for (const Subnet& key : found)
      for (const Subnet& s : found) subnets.push_back({key.local, s.network, s.mask});
  }
  ::freeifaddrs(all);
}

bool OnLink::contains(in_addr local, in_addr source) const {
  for (const Subnet& s : subnets)
    if (s.local == local.s_addr && (source.s_addr & s.mask) == s.network) return true;
  return subnets.empty();
}

}  // namespace kestrel::ndi::discovery
