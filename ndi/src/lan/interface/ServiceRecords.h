// How a source is spelled in DNS-SD (RFC 6763): one service instance of the
// type _kestrelvid._tcp.local per source, named by its display text.
//
//   _kestrelvid._tcp.local         PTR  <instance>._kestrelvid._tcp.local
//   _<group>._sub._kestrelvid...   PTR  the same, once per group of the source
//   <instance>._kestrelvid...      SRV  0 0 <first TCP port of the URL> <host>
//   <instance>._kestrelvid...      TXT  the keys below
//   <host>                         A    the address of the interface answered on
//
// TXT keys (RFC 6763 §6): "txtvers=1"; "id=" 32 hex digits, the source's own
// random id (a finder uses it to merge the LAN echo of a source of its own
// host); "url=" the source's URL as the sender gave it (loopback hosts in it
// are made the answering host's address by the finder); "groups=" as the
// sender gave them, absent or empty meaning "public".
//
// The host name is "<hostname>-<a>-<b>-<c>-<d>.local", one per interface
// address: unique by construction, so it is never probed.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

namespace kestrel::ndi::discovery {

struct ServiceRecords {
  // Every record TTL, seconds: a source that dies silently leaves every
  // cache within it, and a host's refresh traffic is its sources over it.
  static constexpr uint32_t ttlSeconds = 30;
  static constexpr uint16_t port = 5353;
  static in_addr group();              // 224.0.0.251
  static sockaddr_in groupEndpoint();  // the group at the port

  // The names under `domain`: local on the LAN, a unicast DNS zone's
  // domain across routers.
  static DnsName localDomain();                                       // local
  static DnsName serviceType(const DnsName& domain = localDomain());  // _kestrelvid._tcp.<domain>
  static DnsName serviceEnumeration();                                // _services._dns-sd._udp.local
  // Empty when the group cannot be a label.
  static DnsName subtype(const std::string& group, const DnsName& domain = localDomain());
  static DnsName instance(const std::string& label,
                          const DnsName& domain = localDomain());  // <label>._kestrelvid._tcp.<domain>
  // The instance's own label when `name` is an instance of our type.
  static bool instanceLabel(const DnsName& name, std::string& label);
  static DnsName hostName(in_addr interface);

  // The label for `displayName`, cut to 63 bytes at a UTF-8 boundary; with
  // `suffix` > 1 it ends " (suffix)" (RFC 6762 §9's rename after a conflict).
  static std::string label(const std::string& displayName, int suffix);

  // Groups as a finder and sender compare them: split at commas, trimmed,
  // ASCII lowercase; "public" when none.
  static std::vector<std::string> splitGroups(const std::string& text);

  static std::vector<std::string> txt(const std::array<uint8_t, 16>& id, const std::string& url,
                                      const std::string& groups);
  // The value of `key` among `texts`; false when absent.
  static bool txtValue(const std::vector<std::string>& texts, const std::string& key, std::string& value);
  static bool parseId(const std::string& hex, std::array<uint8_t, 16>& id);
};

}  // namespace kestrel::ndi::discovery
