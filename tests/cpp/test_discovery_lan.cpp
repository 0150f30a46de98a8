// The LAN scope between two network namespaces that the test makes and
// removes: a publisher in one, a finder in the other, a veth pair between
// them. Nothing here touches the machine's own interfaces. Needs root.
#include <unistd.h>

#include <string>

#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "NetworkNamespaces.h"

namespace {

// Veth "kdisc0" (10.200.7.1) in namespace a, "kdisc1" (10.200.7.2) in b.
const char* const tag = "kdisc";
const char* const subnet = "10.200.7";

}  // namespace

TEST_F(DiscoveryTest, LanScopeFindsSourcesInAnotherNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns(tag, subnet);
  if (!ns.ready) GTEST_SKIP() << "ip netns is not available here";

  struct Case {
    const char* name;
    DiscoveryChild::Env finderEnv;
    std::string extraIps;
    bool found;
  };
  const Case cases[] = {
      {"multicast on the named interface",
       {{"KESTREL_NDI_SCOPE", "lan"}, {"KESTREL_NDI_INTERFACES", "kdisc1"}},
       "",
       true},
      {"unicast to a configured host",
       {{"KESTREL_NDI_SCOPE", "lan"}, {"KESTREL_NDI_HOSTS", "10.200.7.1"}},
       "",
       true},
      {"unicast to the finder's extra ips", {{"KESTREL_NDI_SCOPE", "lan"}}, "10.200.7.1", true},
      {"host scope stays on its host", {{"KESTREL_NDI_SCOPE", "host"}}, "10.200.7.1", false},
  };
  const DiscoveryChild::Env publisherEnv = {{"KESTREL_NDI_SCOPE", "lan"},
                                            {"KESTREL_NDI_INTERFACES", "kdisc0"},
                                            {"KESTREL_NDI_REGISTRY", root + "/registry-a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryChild publisher(
        ns.in(ns.a, {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321", hex("cam")}),
        publisherEnv);
    ASSERT_EQ(publisher.readLine(5000), "ready");

    DiscoveryChild::Env env = c.finderEnv;
    env.push_back({"KESTREL_NDI_REGISTRY", root + "/registry-b"});
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "find", "--timeout-ms", "6000"};
    if (!c.extraIps.empty()) argv.insert(argv.end(), {"--extra-ips", c.extraIps});
    argv.push_back(hex("cam"));
    DiscoveryChild finder(ns.in(ns.b, argv), env);

    if (!c.found) {
      EXPECT_EQ(finder.readLine(2000), "");
      continue;
    }
    // The publisher's loopback URL, made reachable from the finder's side.
    EXPECT_EQ(finder.readLine(2000), "found tcp://10.200.7.1:4321");
    publisher.writeLine("withdraw 0");
    ASSERT_EQ(publisher.readLine(5000), "withdrawn 0");
    EXPECT_EQ(finder.readLine(2000), "gone") << "still listed 2 s after the withdrawal";
    int status = -1;
    EXPECT_TRUE(finder.waitExit(5000, &status));
    EXPECT_EQ(status, 0);
  }
}

TEST_F(DiscoveryTest, LanSourceOfAKilledPublisherExpires) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns(tag, subnet);
  if (!ns.ready) GTEST_SKIP() << "ip netns is not available here";
  DiscoveryChild publisher(ns.in(ns.a, {KESTREL_ADVERTISE_PATH, "publish", hex("cam")}),
                           {{"KESTREL_NDI_SCOPE", "lan"},
                            {"KESTREL_NDI_INTERFACES", "kdisc0"},
                            {"KESTREL_NDI_REGISTRY", root + "/registry-a"}});
  ASSERT_EQ(publisher.readLine(5000), "ready");
  DiscoveryChild finder(ns.in(ns.b, {KESTREL_ADVERTISE_PATH, "find", "--timeout-ms", "45000", hex("cam")}),
                        {{"KESTREL_NDI_SCOPE", "lan"},
                         {"KESTREL_NDI_INTERFACES", "kdisc1"},
                         {"KESTREL_NDI_REGISTRY", root + "/registry-b"}});
  ASSERT_EQ(finder.readLine(2000).rfind("found ", 0), 0u);
  publisher.kill(SIGKILL);
  // No goodbye: the records' TTL (30 s) ends it, with the refresh queries
  // at 80-95% unanswered.
  EXPECT_EQ(finder.readLine(40000), "gone") << "still listed 40 s after the kill";
}
