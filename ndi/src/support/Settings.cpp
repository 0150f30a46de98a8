#include "Settings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Report.h"

namespace kestrel::ndi {

namespace {

std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
      item.clear();
      if (*p == '\0') break;
    } else {
      item.push_back(*p);
    }
  }
  return items;
}

// The IPv4 address of the interface called `name`, or of the interface that
// carries the address `name`.
bool interfaceAddress(const std::string& name, in_addr& out) {
  in_addr literal{};
  bool isLiteral = ::inet_pton(AF_INET, name.c_str(), &literal) == 1;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (isLiteral ? a.s_addr == literal.s_addr : name == i->ifa_name) {
      out = a;
      found = true;
    }
  }
  ::freeifaddrs(list);
  return found;
}

void warn(const std::string& line) { report::line(line); }

// KESTREL_NDI_DNS_*: false (said why) when the zone stays off.
bool readZone(Settings& s) {
  const char* domain = std::getenv("KESTREL_NDI_DNS_DOMAIN");
  if (domain == nullptr || domain[0] == '\0') return false;
  const char* server = std::getenv("KESTREL_NDI_DNS_SERVER");
  std::string text = server != nullptr ? server : "";
  std::string host = text.substr(0, text.find(':'));
  unsigned long port = 53;
  if (host.size() != text.size()) {
    char* end = nullptr;
    port = std::strtoul(text.c_str() + host.size() + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) port = 0;
  }
  s.dnsServer.sin_family = AF_INET;
  s.dnsServer.sin_port = htons(static_cast<uint16_t>(port));
  if (port == 0 || ::inet_pton(AF_INET, host.c_str(), &s.dnsServer.sin_addr) != 1) {
    warn("KESTREL_NDI_DNS_SERVER=" + text + " is no IPv4 address[:port]; the zone " + domain +
         " is not used");
    return false;
  }
  // The route's source address: a connected UDP socket sends nothing.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  bool routed = fd >= 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&s.dnsServer), sizeof s.dnsServer) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!routed) {
    warn("no route to the DNS server " + text + "; the zone " + domain + " is not used");
    return false;
  }
  s.dnsAddress = local.sin_addr;
  s.dnsDomain = domain;
  const char* key = std::getenv("KESTREL_NDI_DNS_KEY");
  s.dnsKeyPath = key != nullptr ? key : "";
  return true;
}

Settings fromEnvironment() {
  Settings s;
  const char* scope = std::getenv("KESTREL_NDI_SCOPE");
  if (scope != nullptr && std::strcmp(scope, "lan") == 0) {
    s.lanScope = true;
  } else if (scope != nullptr && scope[0] != '\0' && std::strcmp(scope, "host") != 0) {
    warn(std::string("KESTREL_NDI_SCOPE=") + scope + " is neither host nor lan; staying on this host");
  }
  const char* video = std::getenv("KESTREL_NDI_NETWORK_VIDEO");
  if (video != nullptr && std::strcmp(video, "raw") == 0) {
    s.networkVideoRaw = true;
  } else if (video != nullptr && video[0] != '\0' && std::strcmp(video, "compressed") != 0) {
    warn(std::string("KESTREL_NDI_NETWORK_VIDEO=") + video + " is neither raw nor compressed; compressing");
  }
  const char* transport = std::getenv("KESTREL_NDI_TRANSPORT");
  if (transport != nullptr && std::strcmp(transport, "tcp") == 0) {
    s.sameHostPath = false;
  } else if (transport != nullptr && transport[0] != '\0' && std::strcmp(transport, "auto") != 0) {
    warn(std::string("KESTREL_NDI_TRANSPORT=") + transport + " is neither auto nor tcp; using auto");
  }
  readZone(s);
  if (!s.lanScope) return s;
  for (const std::string& name : splitList(std::getenv("KESTREL_NDI_INTERFACES"))) {
    in_addr a{};
    if (!interfaceAddress(name, a)) {
      warn("interface " + name + " in KESTREL_NDI_INTERFACES has no IPv4 address; skipped");
      continue;
    }
    // Named twice (by name and by address): joining a group twice would fail.
    bool known = false;
    for (const in_addr& b : s.lanInterfaces) known = known || b.s_addr == a.s_addr;
    if (!known) s.lanInterfaces.push_back(a);
  }
  s.unicastHosts = splitList(std::getenv("KESTREL_NDI_HOSTS"));
  return s;
}

}  // namespace

std::vector<in_addr> Settings::listenAddresses() const {
  std::vector<in_addr> addresses;
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  addresses.push_back(loopback);
  if (lanScope)
    for (const in_addr& a : lanInterfaces)
      if (a.s_addr != loopback.s_addr) addresses.push_back(a);
  if (!dnsDomain.empty()) {
    bool known = false;
    for (const in_addr& a : addresses) known = known || a.s_addr == dnsAddress.s_addr;
    if (!known) addresses.push_back(dnsAddress);
  }
  return addresses;
}

const Settings& Settings::get() {
  static const Settings settings = fromEnvironment();
  return settings;
}

}  // namespace kestrel::ndi
