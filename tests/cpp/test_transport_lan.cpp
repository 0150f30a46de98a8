// The transport in the LAN scope: a sender in one network namespace, a
// receiver in another, a veth pair between them. With a registry for each
// namespace only the LAN path can find the source; with one registry shared
// by both (containers that share /tmp but not the network) the receiver also
// lists the sender's host entry, whose same-host path it cannot reach, and
// must go on to the address that answered for it. The test makes and removes
// the namespaces; nothing touches the machine's own interfaces. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "NetworkNamespaces.h"
#include "RootSkip.h"
#include "TransportTesting.h"

namespace {

// Veth "kxport0" (10.200.9.1) in namespace a, "kxport1" (10.200.9.2) in b.
const char* const tag = "kxport";
const char* const subnet = "10.200.9";

struct TempDirectory {
  std::string path;
  TempDirectory() {
    char pattern[] = "/tmp/kestrel-xport-lan-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~TempDirectory() {
    if (!path.empty()) runQuietly("rm -rf '" + path + "'");
  }
};

// The registry directories of the sender's and the receiver's side.
struct Registries {
  const char* sender;
  const char* receiver;
};
void PrintTo(const Registries& r, std::ostream* out) { *out << r.sender << "/" << r.receiver; }

class TransportLan : public ::testing::TestWithParam<Registries> {};

TEST_P(TransportLan, FramesCrossBetweenNamespaces) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
  NamespacePair ns(tag, subnet);
  ROOT_SKIP_UNLESS(ns.ready, "ip netns is not available here");
  TempDirectory root;
  ASSERT_FALSE(root.path.empty());
  const std::string name = uniqueSourceName("lan");
  DiscoveryChild sender(ns.in(ns.a, {KESTREL_TRANSPORT_SENDER, name, "BGRA", "640", "360", "60", "0", "30"}),
                        {{"KESTREL_NDI_SCOPE", "lan"},
                         {"KESTREL_NDI_NETWORK_VIDEO", "raw"},  // the pattern is checked byte for byte
                         {"KESTREL_NDI_INTERFACES", "kxport0"},
                         {"KESTREL_NDI_REGISTRY", root.path + "/" + GetParam().sender}});
  ASSERT_EQ(sender.readLine(10000), "ready");
  DiscoveryChild receiver(
      ns.in(ns.b, {KESTREL_TRANSPORT_RECEIVER, kestrel::ndi::sourceDisplayName(name.c_str()), "BGRA", "640",
                   "360", "59"}),
      {{"KESTREL_NDI_SCOPE", "lan"},
       {"KESTREL_NDI_NETWORK_VIDEO", "raw"},
       {"KESTREL_NDI_INTERFACES", "kxport1"},
       {"KESTREL_NDI_REGISTRY", root.path + "/" + GetParam().receiver}});
  EXPECT_EQ(receiver.readLine(15000), "connected");
  const std::string whole = receiver.readLine(25000);
  EXPECT_EQ(receiver.readLine(1000), "broken 0");
  EXPECT_NE(whole, "whole 0");
  int status = -1;
  ASSERT_TRUE(receiver.waitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << whole;
}

// Lines of the file at `path` that hold `text`.
size_t linesHolding(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The sender's host entry is shared, but the receiver does not look on the
// LAN (host scope): no path it knows reaches the source from the other
// namespace, and it says so once however many rounds it goes on trying.
TEST(TransportLanUnreached, AListedSourceNoPathReachesIsSaidOnce) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
  NamespacePair ns(tag, subnet);
  ROOT_SKIP_UNLESS(ns.ready, "ip netns is not available here");
  TempDirectory root;
  ASSERT_FALSE(root.path.empty());
  const std::string name = uniqueSourceName("unreached");
  DiscoveryChild sender(ns.in(ns.a, {KESTREL_TRANSPORT_SENDER, name, "BGRA", "64", "36", "60", "0", "30"}),
                        {{"KESTREL_NDI_SCOPE", "lan"},
                         {"KESTREL_NDI_INTERFACES", "kxport0"},
                         {"KESTREL_NDI_REGISTRY", root.path + "/shared"}});
  ASSERT_EQ(sender.readLine(10000), "ready");
  const std::string errPath = root.path + "/receiver.err";
  const std::string displayName = kestrel::ndi::sourceDisplayName(name.c_str());
  DiscoveryChild receiver(ns.in(ns.b, {KESTREL_TRANSPORT_RECEIVER, displayName, "BGRA", "64", "36", "29"}),
                          {{"KESTREL_NDI_SCOPE", "host"}, {"KESTREL_NDI_REGISTRY", root.path + "/shared"}},
                          DiscoveryChild::noUser, errPath);
  const std::string said = "kestrel-ndi: cannot reach " + displayName + ": ";
  ASSERT_TRUE(waitUntil([&] { return linesHolding(errPath, said) > 0; }, 15000));
  // Rounds go on every half second at most: several more fail meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(linesHolding(errPath, said), 1u);
  // The reason names what each path said: the socket of another namespace,
  // the address answered by a host that is not the entry's publisher.
  EXPECT_EQ(linesHolding(errPath, "local socket"), 1u);
  EXPECT_EQ(linesHolding(errPath, "10.200.9.1:"), 1u);
  EXPECT_EQ(linesHolding(errPath, "answered by host 10.200.9.1, not the source's publisher"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Registry, TransportLan,
                         ::testing::Values(Registries{"a", "b"}, Registries{"shared", "shared"}),
                         [](const ::testing::TestParamInfo<Registries>& info) {
                           return std::string(info.param.sender) == info.param.receiver ? "OneShared"
                                                                                        : "OneEach";
                         });

}  // namespace
