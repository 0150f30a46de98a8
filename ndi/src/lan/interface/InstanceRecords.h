// The records of one source's service instance as its responder answers
// them on one interface, each by name: the browse pointers (the service type
// and one per group), the SRV and the TXT (ServiceRecords.h spells them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"
#include "ServiceRecords.h"

namespace kestrel::ndi::discovery {

struct InstanceRecords {
  std::vector<DnsRecord> pointers;  // the service type's first
  DnsRecord srv, txt;

  // Of `record` published under `label` in `domain`, its SRV naming `host`
  // and `port`.
  static InstanceRecords make(const SourceRecord& record, const std::string& label, uint16_t port,
                              const DnsName& host, uint32_t ttl,
                              const DnsName& domain = ServiceRecords::localDomain());
  // Pointers, SRV, TXT.
  std::vector<DnsRecord> all() const;
  // The records owned by the instance's name: what a probe proposes.
  std::vector<DnsRecord> named() const { return {srv, txt}; }
};

}  // namespace kestrel::ndi::discovery
