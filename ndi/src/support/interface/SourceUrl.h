// The URL a sender publishes and a receiver connects to:
// "tcp://A.B.C.D:PORT[,A.B.C.D:PORT...][,local:NAME]", the prefix optional.
// NAME is the sender's Unix-domain socket in the abstract namespace, the
// same-host path; only receivers on the sender's host (and network
// namespace) can reach it, the others ignore it. Parsed and written here
// only, by the transport and by discovery across hosts alike.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::ndi {

struct SourceUrl {
  static constexpr const char* scheme = "tcp://";
  static constexpr const char* localScheme = "local:";
  static constexpr size_t maxLocalNameBytes = 100;

  std::vector<sockaddr_in> tcp;  // in the order given
  std::string local;             // empty when the URL names none

  // Both empty when any part is malformed.
  static SourceUrl parse(const std::string& url);
  bool empty() const { return tcp.empty() && local.empty(); }
  // "tcp://" then the addresses and the local name, comma-separated.
  std::string text() const;
  // The first TCP port; 0 when there is none.
  uint16_t firstPort() const;
};

// "a.b.c.d:port"
std::string formatAddress(const sockaddr_in& address);

}  // namespace kestrel::ndi
