// Whether an IPv4 address is this host's own: the loopback network 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kestrel::ndi {

inline bool isLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }
inline bool isLoopback(const sockaddr_in& address) { return isLoopback(address.sin_addr); }

}  // namespace kestrel::ndi
