/*
 * Turns a source into the DNS records it has under a unicast zone, and a domain's text into
 * labels. The records of one source hang together through the host name made from its id: the SRV
 * is built with it and the A records, appended last, carry it.
 */
#include "ZoneRecords.h"

#include <unistd.h>

#include "InstanceRecords.h"
#include "ServiceRecords.h"
#include "SourceUrl.h"

namespace kestrel::ndi::unicast {

using discovery::DnsName;
using discovery::DnsRecord;
using discovery::ServiceRecords;
namespace dns = discovery::dns;

DnsName ZoneRecords::host(const DnsName& domain, const std::array<uint8_t, 16>& id) {
  // The LAN host name's first label, its address replaced by the id.
  in_addr none{};
  std::string label = ServiceRecords::hostName(none)[0];
  label.resize(label.size() - 8);  // "-0-0-0-0"
  static const char digits[] = "0123456789abcdef";
  label += '-';
  // Eight bytes of the id give 16 digits, high half first: 0x3f is written "3f".
  for (size_t i = 0; i < 8; ++i) label += {digits[id[i] >> 4], digits[id[i] & 15]};
  DnsName name = {label};
  name.insert(name.end(), domain.begin(), domain.end());
  return name;
}

DnsName ZoneRecords::domainName(const std::string& text) {
  DnsName name;
  size_t begin = 0;
  // "studio.example." gives two labels, then begin equals the size, 15, and the loop breaks. An
  // empty text or "a..b" meets an empty label and returns no labels.
  while (begin <= text.size()) {
    size_t end = std::min(text.find('.', begin), text.size());
    if (end == text.size() && begin == end && !name.empty()) break;  // a trailing dot
    if (end == begin || end - begin > dns::maxLabelBytes) return {};
    name.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return name;
}

std::vector<DnsRecord> ZoneRecords::of(const DnsName& domain, const discovery::SourceRecord& source,
                                       const std::string& label, const std::vector<in_addr>& addresses) {
  const DnsName hostName = host(domain, source.id);
  discovery::InstanceRecords records = discovery::InstanceRecords::make(
      source, label, SourceUrl::parse(source.url).firstPort(), hostName, ttlSeconds, domain);
  // A zone's records are its server's alone: no cache-flush bit.
  records.srv.cacheFlush = records.txt.cacheFlush = false;
  // A TXT string holds at most 255 bytes: five for "name=" and 250 for the display name.
  records.txt.texts.push_back("name=" + source.displayName.substr(0, 250));
  std::vector<DnsRecord> out = records.all();
  // The addresses must stay at the end, since ZoneRegistrar::removal counts back from there to
  // find the instance's records.
  for (const in_addr& a : addresses) {
    DnsRecord address;
    address.name = hostName;
    address.type = dns::typeA;
    address.ttl = ttlSeconds;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&a.s_addr);
    address.data.assign(bytes, bytes + 4);
    out.push_back(address);
  }
  return out;
}

}  // namespace kestrel::ndi::unicast
