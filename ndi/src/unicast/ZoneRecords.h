// How a source is spelled in a unicast DNS zone: the records it has on the
// LAN (InstanceRecords), under the zone's domain instead of local.
//
//   _kestrelvid._tcp.<domain>            PTR <instance>._kestrelvid._tcp.<domain>
//   _<group>._sub._kestrelvid._tcp...    PTR the same, once per group
//   <instance>._kestrelvid._tcp...       SRV 0 0 <port> <host>.<domain>
//   <instance>._kestrelvid._tcp...       TXT the LAN keys, "name=" the display
//                                            name (servers fold the case of names)
//   <host>.<domain>                      A   each address the sender listens on
//
// The host label is the host's name and 16 hex digits of the source's id:
// one per source, so removing a source never removes another's address.
//
// Knot and bind9 keep no leases on updated records, so a publisher that dies
// leaves its records behind. They are not refreshed (every update changes the
// zone's serial, and the serial is what keeps finders quiet); instead each
// publisher checks its neighbours in the zone (see ZoneRegistrar).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"

namespace kestrel::ndi::unicast {

struct ZoneRecords {
  // Record TTL: what resolvers between a finder and the server may cache.
  static constexpr uint32_t ttlSeconds = 60;
  // A publisher checks its neighbours this often; one that did not answer
  // this many checks in a row is removed.
  static constexpr uint32_t checkSeconds = 10;
  static constexpr int failedChecksToRemove = 2;

  // The service type, subtypes and instances are ServiceRecords' names
  // under the domain; the host is the zone's own.
  static discovery::DnsName host(const discovery::DnsName& domain, const std::array<uint8_t, 16>& id);
  // "studio.example" as labels; empty when a label is empty or too long.
  static discovery::DnsName domainName(const std::string& text);

  // The records of `source` named `label` at `addresses`.
  static std::vector<discovery::DnsRecord> of(const discovery::DnsName& domain,
                                              const discovery::SourceRecord& source, const std::string& label,
                                              const std::vector<in_addr>& addresses);
};

}  // namespace kestrel::ndi::unicast
