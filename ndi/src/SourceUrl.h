// The URL a sender publishes and a receiver connects to:
// "tcp://A.B.C.D:PORT[,A.B.C.D:PORT...]", the prefix optional.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace kestrel::ndi {

struct SourceUrl {
  // The addresses in the order given; empty when any part is malformed.
  static std::vector<sockaddr_in> parse(const std::string& url);
};

}  // namespace kestrel::ndi
