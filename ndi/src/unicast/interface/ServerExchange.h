// One request to the configured DNS server and its answer, over TCP (RFC
// 1035 §4.2.2: a two-byte length before each message) or UDP. Each exchange
// is bounded by `timeoutMs`; nothing is asked of any other server.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

namespace kestrel::ndi::unicast {

class ServerExchange {
 public:
  explicit ServerExchange(const sockaddr_in& server) : server(server) {}

  // The answer with the request's id, parsed; false with `why` set when none
  // came in time or it does not parse.
  bool overTcp(const std::vector<uint8_t>& request, discovery::DnsMessage& answer, std::string& why,
               int timeoutMs = 2000) const;
  // Over UDP, asked again over TCP (with overTcp's default time) when the
  // answer is truncated.
  bool ask(const std::vector<uint8_t>& request, discovery::DnsMessage& answer, std::string& why,
           int timeoutMs = 1000) const;

  std::string serverText() const;

 private:
  sockaddr_in server;
};

// The text of a response code, e.g. "REFUSED".
std::string rcodeText(unsigned rcode);

}  // namespace kestrel::ndi::unicast
