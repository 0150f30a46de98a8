// A real authoritative DNS server (knotd from Debian's knot) for the tests of
// the unicast DNS zone: a generated zone "studio.test" and hmac-sha256 key,
// updates allowed to that key only, started in a network namespace or on
// loopback and killed on destruction. `ready` is false (with `why`) when knot
// is not installed or did not answer.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryChild.h"
#include "NetworkNamespaces.h"

class ZoneServer {
 public:
  static constexpr const char* domain = "studio.test";

  // Listens on `address`:`port`, inside namespace `ns` unless it is empty.
  ZoneServer(const std::string& ns, const std::string& address, int port)
      : address(address), port(port), namespacePrefix(ns.empty() ? "" : "ip netns exec " + ns + " ") {
    char pattern[] = "/tmp/kestrel-zone-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    if (!runQuietly("(command -v knotd && command -v kdig && command -v keymgr)")) {
      why = "knot (knotd, kdig, keymgr) is not installed: apt-get install knot knot-dnsutils";
      return;
    }
    secret = generateSecret();
    if (secret.empty()) {
      why = "keymgr -t made no key";
      return;
    }
    writeKeyFile(keyPath(), "kestrel-test", secret);
    std::ofstream(folder + "/zone") << "$ORIGIN " << domain << ".\n$TTL 60\n"
                                    << "@ SOA ns hostmaster 1 60 60 3600 60\n@ NS ns\nns A " << address
                                    << "\n";
    std::ofstream(folder + "/knot.conf")
        << "server:\n  rundir: " << folder << "\n  listen: " << address << "@" << port << "\n"
        << "database:\n  storage: " << folder << "\n"
        << "log:\n  - target: " << folder << "/knot.log\n    any: info\n"
        << "key:\n  - id: kestrel-test\n    algorithm: hmac-sha256\n    secret: " << secret << "\n"
        << "acl:\n  - id: update\n    key: kestrel-test\n    action: update\n"
        << "zone:\n  - domain: " << domain << "\n    storage: " << folder << "\n    file: zone\n"
        << "    acl: update\n    zonefile-sync: -1\n";
    std::vector<std::string> argv = {"knotd", "-c", folder + "/knot.conf"};
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    server = std::make_unique<DiscoveryChild>(argv, DiscoveryChild::Env{}, DiscoveryChild::noUser,
                                              folder + "/knotd.err");
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = !query(domain, "SOA").empty();
      if (!ready) ::usleep(50000);
    }
    if (!ready) why = "knotd did not answer within 5 s (see " + folder + "/knotd.err)";
  }
  ~ZoneServer() {
    if (server) server->kill(SIGTERM);
    server.reset();
    if (!folder.empty()) runQuietly("rm -rf '" + folder + "'");
  }
  ZoneServer(const ZoneServer&) = delete;
  ZoneServer& operator=(const ZoneServer&) = delete;

  // The server's own key, mode 0600.
  std::string keyPath() const { return folder + "/key"; }
  // "ADDRESS:PORT" for KESTREL_NDI_DNS_SERVER.
  std::string endpoint() const { return address + ":" + std::to_string(port); }

  // A key file as tsig-keygen writes it, mode 0600.
  static void writeKeyFile(const std::string& path, const std::string& name, const std::string& secret) {
    std::ofstream(path) << "key \"" << name << "\" {\n\talgorithm hmac-sha256;\n\tsecret \"" << secret
                        << "\";\n};\n";
    ::chmod(path.c_str(), 0600);
  }
  static std::string generateSecret() {
    std::string text = output("keymgr -t kestrel-test hmac-sha256");
    const size_t at = text.find("secret: ");
    if (at == std::string::npos) return {};
    text = text.substr(at + 8);
    return text.substr(0, text.find_first_of("\n "));
  }

  // kdig's short answer for `name` and `type`, asked from this server's
  // namespace (or `fromNs`).
  std::string query(const std::string& name, const std::string& type, const std::string& fromNs = "") const {
    const std::string prefix = fromNs.empty() ? namespacePrefix : "ip netns exec " + fromNs + " ";
    return output(prefix + "kdig @" + address + " -p " + std::to_string(port) +
                  " +short +timeout=1 +retry=0 '" + name + "' " + type + " 2>/dev/null");
  }
  // Runs `command` in the server's namespace with `input` on its stdin;
  // its output and standard error.
  std::string run(const std::string& command, const std::string& input) const {
    const std::string path = folder + "/input";
    std::ofstream(path) << input;
    return output(namespacePrefix + command + " < " + path + " 2>&1");
  }

  static std::string output(const std::string& command) {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    ::pclose(p);
    return text;
  }

  const std::string address;
  const int port;
  std::string folder, secret, why;
  bool ready = false;

 private:
  std::string namespacePrefix;
  std::unique_ptr<DiscoveryChild> server;
};

// Subnet A (10.201.1.0/24) and subnet B (10.201.2.0/24), each a namespace,
// joined by a router namespace that forwards IPv4 between them (and not
// multicast: no multicast routes). The router holds 10.201.1.1 and 10.201.2.1.
class RoutedSubnets {
 public:
  RoutedSubnets()
      : a("kz-a-" + std::to_string(::getpid())),
        b("kz-b-" + std::to_string(::getpid())),
        router("kz-r-" + std::to_string(::getpid())) {
    ready = runQuietly("ip netns add " + a) && runQuietly("ip netns add " + b) &&
            runQuietly("ip netns add " + router) &&
            runQuietly("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
            runQuietly("ip -n " + router + " link set lo up") && link(a, "kza", "kzra", "10.201.1") &&
            link(b, "kzb", "kzrb", "10.201.2");
  }
  ~RoutedSubnets() {
    for (const std::string& ns : {a, b, router}) runQuietly("ip netns del " + ns);
  }
  RoutedSubnets(const RoutedSubnets&) = delete;
  RoutedSubnets& operator=(const RoutedSubnets&) = delete;

  std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

  const std::string a, b, router;
  bool ready = false;

 private:
  // Host `ns` at <subnet>.2 on `end`, the router at <subnet>.1 on `routerEnd`.
  bool link(const std::string& ns, const std::string& end, const std::string& routerEnd,
            const std::string& subnet) {
    return runQuietly("ip -n " + router + " link add " + routerEnd + " type veth peer name " + end +
                      " netns " + ns) &&
           runQuietly("ip -n " + router + " addr add " + subnet + ".1/24 dev " + routerEnd) &&
           runQuietly("ip -n " + ns + " addr add " + subnet + ".2/24 dev " + end) &&
           runQuietly("ip -n " + router + " link set " + routerEnd + " up") &&
           runQuietly("ip -n " + ns + " link set " + end + " up") &&
           runQuietly("ip -n " + ns + " link set lo up") &&
           runQuietly("ip -n " + ns + " route add default via " + subnet + ".1");
  }
};
