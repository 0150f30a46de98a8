// Two network namespaces that a test makes and removes, joined by a veth pair:
// "<tag>0" with <subnet>.1/24 in `a`, "<tag>1" with <subnet>.2/24 in `b`, and
// loopback up in both. Nothing touches the machine's own interfaces. Needs root
// and ip(8); `ready` says whether the setup worked, and a test skips when not.
#pragma once

#include <unistd.h>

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
