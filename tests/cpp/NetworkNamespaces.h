// Two network namespaces that a test makes and removes, joined by a veth pair:
// "<tag>0" with <subnet>.1/24 in `a`, "<tag>1" with <subnet>.2/24 in `b`, and
// loopback up in both. Nothing touches the machine's own interfaces. Needs root
// and ip(8); `ready` says whether the setup worked, and a test skips when not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Runs a shell command with its output thrown away; true when it exited 0.
inline bool runQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class NamespacePair {
 public:
  // `tag` names the namespaces (with this process's id) and the veth ends;
  // `subnet` is the first three octets, e.g. "10.200.7".
  NamespacePair(const std::string& tag, const std::string& subnet)
      : a(tag + "-a-" + std::to_string(::getpid())), b(tag + "-b-" + std::to_string(::getpid())) {
    const std::string endA = tag + "0", endB = tag + "1";
    ready = runQuietly("ip netns add " + a) && runQuietly("ip netns add " + b) &&
            runQuietly("ip -n " + a + " link add " + endA + " type veth peer name " + endB + " netns " + b) &&
            runQuietly("ip -n " + a + " addr add " + subnet + ".1/24 dev " + endA) &&
            runQuietly("ip -n " + b + " addr add " + subnet + ".2/24 dev " + endB) &&
            runQuietly("ip -n " + a + " link set lo up") && runQuietly("ip -n " + b + " link set lo up") &&
            runQuietly("ip -n " + a + " link set " + endA + " up") &&
            runQuietly("ip -n " + b + " link set " + endB + " up");
  }
  ~NamespacePair() {
    // Deleting a namespace takes its end of the veth pair, and so both ends.
    runQuietly("ip netns del " + a);
    runQuietly("ip netns del " + b);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // `argv` run inside namespace `ns`.
  std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

  const std::string a, b;
  bool ready = false;
};

// A host "<tag>-far-<pid>" behind a router: namespace `router` (one end of
// a NamespacePair, at `routerAddress` on it) gets veth "<tag>r" at
// <farSubnet>.1/24 and forwards; the host has "<tag>f" at <farSubnet>.2/24
// and its default route through the router; `near` (the pair's other end)
// reaches <farSubnet>.0/24 through the router. Removed with the host.
class RoutedHost {
 public:
  RoutedHost(const std::string& tag, const std::string& near, const std::string& router,
             const std::string& routerAddress, const std::string& farSubnet)
      : name(tag + "-far-" + std::to_string(::getpid())), address(farSubnet + ".2") {
    const std::string endRouter = tag + "r", endFar = tag + "f";
    ready = runQuietly("ip netns add " + name) &&
            runQuietly("ip -n " + router + " link add " + endRouter + " type veth peer name " + endFar +
                       " netns " + name) &&
            runQuietly("ip -n " + router + " addr add " + farSubnet + ".1/24 dev " + endRouter) &&
            runQuietly("ip -n " + name + " addr add " + address + "/24 dev " + endFar) &&
            runQuietly("ip -n " + router + " link set " + endRouter + " up") &&
            runQuietly("ip -n " + name + " link set lo up") &&
            runQuietly("ip -n " + name + " link set " + endFar + " up") &&
            runQuietly("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
            runQuietly("ip -n " + name + " route add default via " + farSubnet + ".1") &&
            runQuietly("ip -n " + near + " route add " + farSubnet + ".0/24 via " + routerAddress);
  }
  ~RoutedHost() { runQuietly("ip netns del " + name); }
  RoutedHost(const RoutedHost&) = delete;
  RoutedHost& operator=(const RoutedHost&) = delete;

  std::vector<std::string> in(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name});
    return argv;
  }

  const std::string name, address;
  bool ready = false;
};

// `count` network namespaces "<tag>-<i>-<pid>" on one bridge in a hub
// namespace, each with interface "kv0" at <prefix>.<i / 250>.<i % 250 + 1>/16
// and loopback up. Multicast floods the bridge (no snooping), as on a switch
// without a querier. Nothing touches the machine's own interfaces.
class NamespaceBridge {
 public:
  NamespaceBridge(const std::string& tag, const std::string& prefix, int count)
      : hub(tag + "-hub-" + std::to_string(::getpid())) {
    ready = runQuietly("ip netns add " + hub) &&
            runQuietly("ip netns exec " + hub +
                       " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") &&
            runQuietly("ip -n " + hub + " link add br0 type bridge") &&
            runQuietly("ip -n " + hub + " link set br0 type bridge mcast_snooping 0") &&
            runQuietly("ip -n " + hub + " link set br0 up");
    for (int i = 0; ready && i < count; ++i) {
      const std::string ns = tag + "-" + std::to_string(i) + "-" + std::to_string(::getpid());
      const std::string port = "p" + std::to_string(i);
      const std::string address = prefix + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      // IPv6 off: its link-up chatter is not discovery's traffic.
      ready =
          runQuietly("ip netns add " + ns) &&
          runQuietly("ip netns exec " + ns +
                     " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") &&
          runQuietly("ip -n " + hub + " link add " + port + " type veth peer name kv0 netns " + ns) &&
          runQuietly("ip -n " + hub + " link set " + port + " master br0 up") &&
          runQuietly("ip -n " + ns + " addr add " + address + "/16 dev kv0") &&
          runQuietly("ip -n " + ns + " link set lo up") && runQuietly("ip -n " + ns + " link set kv0 up");
      names.push_back(ns);
      addresses.push_back(address);
    }
  }
  ~NamespaceBridge() {
    for (const std::string& ns : names) runQuietly("ip netns del " + ns);
    runQuietly("ip netns del " + hub);
  }
  NamespaceBridge(const NamespaceBridge&) = delete;
  NamespaceBridge& operator=(const NamespaceBridge&) = delete;

  std::vector<std::string> in(int i, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", names[i]});
    return argv;
  }

  // Packets received on host `i`'s interface so far.
  long rxPackets(int i) const {
    const std::string command = "ip netns exec " + names[i] + " cat /sys/class/net/kv0/statistics/rx_packets";
    FILE* p = ::popen(command.c_str(), "r");
    long n = -1;
    if (p != nullptr) {
      if (std::fscanf(p, "%ld", &n) != 1) n = -1;
      ::pclose(p);
    }
    return n;
  }

  const std::string hub;
  std::vector<std::string> names, addresses;
  bool ready = false;
};
