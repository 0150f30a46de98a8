// The library's own settings, read once from the environment. The default
// scope is this host: nothing is sent beyond the loopback interface.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kestrel::ndi {

struct Settings {
  // True when the LAN scope was asked for (see the README for the variables).
  bool lanScope = false;
  // IPv4 addresses of the interfaces named for the LAN scope.
  std::vector<in_addr> lanInterfaces;
  // Hosts that receive unicast discovery queries, as given.
  std::vector<std::string> unicastHosts;
  // KESTREL_NDI_NETWORK_VIDEO=raw: full-size video to other hosts goes
  // uncompressed, as on this host; the default compresses it.
  bool networkVideoRaw = false;
  // False when KESTREL_NDI_TRANSPORT=tcp: frames between processes on this
  // host then go over TCP too, not through shared memory.
  bool sameHostPath = true;
  // DNS-SD over unicast DNS: the zone (KESTREL_NDI_DNS_DOMAIN, empty when
  // off), its server (KESTREL_NDI_DNS_SERVER, IPv4[:port]) and the TSIG key
  // file senders sign their updates with (KESTREL_NDI_DNS_KEY, may be empty).
  std::string dnsDomain;
  sockaddr_in dnsServer{};
  std::string dnsKeyPath;
  // The address of this host towards the DNS server, where senders also
  // listen; INADDR_ANY when the zone is off.
  in_addr dnsAddress{};

  // Where senders listen: loopback, plus the LAN interfaces in LAN scope,
  // plus the address towards the DNS server with a zone.
  std::vector<in_addr> listenAddresses() const;

  // Parsed from the environment on first use; thread-safe.
  static const Settings& get();
};

}  // namespace kestrel::ndi
