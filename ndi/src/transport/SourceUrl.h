// The URL a sender publishes and a receiver connects to:
// "tcp://A.B.C.D:PORT[,A.B.C.D:PORT...][,local:NAME]", the prefix optional.
// NAME is the sender's Unix-domain socket in the abstract namespace, the
// same-host path; only receivers on the sender's host (and network
// namespace) can reach it, the others ignore it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kestrel::ndi {

struct SourceUrl {
  static constexpr const char* localScheme = "local:";
  static constexpr size_t maxLocalNameBytes = 100;

  std::vector<sockaddr_in> tcp;  // in the order given
  std::string local;             // empty when the URL names none

  // Both empty when any part is malformed.
  static SourceUrl parse(const std::string& url);
};

}  // namespace kestrel::ndi
