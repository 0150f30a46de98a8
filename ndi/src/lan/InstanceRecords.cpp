/*
 * Builds the DNS-SD records announcing one source: PTRs from the service type and its group
 * subtypes to the instance, plus the SRV and TXT under the instance's own name.
 */
#include "InstanceRecords.h"

#include "ServiceRecords.h"

namespace kestrel::ndi::discovery {

InstanceRecords InstanceRecords::make(const SourceRecord& record, const std::string& label, uint16_t port,
                                      const DnsName& host, uint32_t ttl, const DnsName& domain) {
  InstanceRecords out;
  const DnsName instance = ServiceRecords::instance(label, domain);
  DnsRecord ptr;
  ptr.name = ServiceRecords::serviceType(domain);
  ptr.type = dns::typePtr;
  ptr.ttl = ttl;
  ptr.target = instance;
  out.pointers.push_back(ptr);
  for (const std::string& g : ServiceRecords::splitGroups(record.groups)) {
    DnsName sub = ServiceRecords::subtype(g, domain);
    // A group that yields no subtype name is skipped; the service type's PTR still leads to the
    // source.
    if (sub.empty()) continue;
    ptr.name = sub;
    out.pointers.push_back(ptr);
  }
  out.srv.name = instance;
  out.srv.type = dns::typeSrv;
  // Set on SRV and TXT, whose name belongs to this instance alone, but not on the PTRs, whose
  // names other instances share.
  out.srv.cacheFlush = true;
  out.srv.ttl = ttl;
  out.srv.port = port;
  out.srv.target = host;
  out.txt.name = instance;
  out.txt.type = dns::typeTxt;
  out.txt.cacheFlush = true;
  out.txt.ttl = ttl;
  out.txt.texts = ServiceRecords::txt(record.id, record.url, record.groups);
  return out;
}

std::vector<DnsRecord> InstanceRecords::all() const {
  std::vector<DnsRecord> out = pointers;
  out.push_back(srv);
  out.push_back(txt);
  return out;
}

}  // namespace kestrel::ndi::discovery
