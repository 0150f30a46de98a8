// Who published a source, as the reader of its record verified it: the owner
// of the registry directory it lies in on this host, or the address that
// answered for it on the LAN. Never read from the record's own bytes, so no
// publisher can claim to be another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace kestrel::ndi {

struct Publisher {
  enum class Where : uint8_t { unknown, thisHost, lan };

  Where where = Where::unknown;
  uid_t uid = 0;          // thisHost: the directory's owner
  uint32_t hostIPv4 = 0;  // lan: the answering address, network byte order

  bool known() const { return where != Where::unknown; }
  bool operator==(const Publisher& other) const {
    return std::tie(where, uid, hostIPv4) == std::tie(other.where, other.uid, other.hostIPv4);
  }
  bool operator!=(const Publisher& other) const { return !(*this == other); }
};

// One way to a listed source: the URL to connect to and who must be at the
// other end.
struct SourcePath {
  std::string url;
  Publisher publisher;  // unknown: no such path
};

}  // namespace kestrel::ndi
