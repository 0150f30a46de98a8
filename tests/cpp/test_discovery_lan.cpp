// The LAN scope between two network namespaces that the test makes and
// removes: a publisher in one, a finder in the other, a veth pair between
// them. Nothing here touches the machine's own interfaces. Needs root.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "LanPairTest.h"
#include "NetworkNamespaces.h"

namespace {

// Veth "kdisc0" (10.200.7.1) in namespace a, "kdisc1" (10.200.7.2) in b.
const char* const tag = "kdisc";
const char* const subnet = "10.200.7";

class LanScopeTest : public LanPairTest {
 protected:
  LanScopeTest() : LanPairTest(tag, subnet) {}
};

}  // namespace

TEST_F(LanScopeTest, FindsSourcesInAnotherNamespace) {
  struct Case {
    const char* name;
    DiscoveryChild::Env finderEnv;
    std::string extraIps;
    bool found;
    bool afterFork = false;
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
      // The child inherits the parent's querier but not its thread.
      {"a finder made in a child of fork()",
       {{"KESTREL_NDI_SCOPE", "lan"}, {"KESTREL_NDI_INTERFACES", "kdisc1"}},
       "",
       true,
       true},
  };
  const DiscoveryChild::Env publisherEnv = lanEnv("kdisc0", "registry-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_THREAD__
    if (c.afterFork) {
      std::printf("[ left out ] %s: ThreadSanitizer cannot start threads after a multi-threaded fork\n",
                  c.name);
      continue;
    }
#endif
    DiscoveryChild publisher(
        ns->in(ns->a, {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321", hex("cam")}),
        publisherEnv);
    ASSERT_EQ(publisher.readLine(5000), "ready");

    DiscoveryChild::Env env = c.finderEnv;
    env.push_back({"KESTREL_NDI_REGISTRY", root + "/registry-b"});
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "find", "--timeout-ms", "6000"};
    if (!c.extraIps.empty()) argv.insert(argv.end(), {"--extra-ips", c.extraIps});
    if (c.afterFork) argv.push_back("--after-fork");
    argv.push_back(hex("cam"));
    DiscoveryChild finder(ns->in(ns->b, argv), env);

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

TEST_F(LanScopeTest, SourceOfAKilledPublisherLeaves) {
  // Killed, the publisher sends no goodbye. With nobody receiving it, its
  // records' TTL (30 s) ends it, the refresh queries at 80-95% unanswered;
  // a receiver that loses it has the finders of its process ask at once.
  struct Case {
    const char* name;
    bool received;
    int listedAtLeastMs;  // after the kill
    int goneWithinMs;
  };
  const Case cases[] = {
      {"nobody receives it: its TTL runs out", false, 20000, 40000},
      {"a receiver's failed reconnection drops it", true, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("killed-") + (c.received ? "received" : "alone");
    // One small frame once a receiver connects; otherwise it waits to be killed.
    DiscoveryChild sender(
        ns->in(ns->a, {KESTREL_TRANSPORT_SENDER, name, "UYVY", "16", "16", "1", "0", "0", "60000"}),
        lanEnv("kdisc0", "registry-a"));
    ASSERT_EQ(sender.readLine(10000), "ready");
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "60000"};
    if (c.received) argv.insert(argv.end(), {"--receive", hex(name)});
    DiscoveryChild watcher(ns->in(ns->b, argv), lanEnv("kdisc1", "registry-b"));
    ASSERT_EQ(watcher.readLine(10000).rfind("add ", 0), 0u);
    if (c.received) {
      ASSERT_EQ(sender.readLine(15000), "sent") << "the receiver never connected";
    }
    sender.kill(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    const std::string line = watcher.readLine(c.goneWithinMs);
    const auto listedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
            .count();
    EXPECT_EQ(line.rfind("remove ", 0), 0u) << "still listed " << c.goneWithinMs << " ms after the kill";
    EXPECT_GE(listedMs, c.listedAtLeastMs) << "dropped before its TTL with nobody receiving it";
  }
}

TEST_F(LanScopeTest, AReceiverOnItsFailoverComesBackToALanSourceThatReturns) {
  // The main source in namespace a, its failover and the receiver in b: only
  // the LAN tells the receiver that the main source is back.
  auto feed = [&](const std::string& name, int width, const std::string& side) {
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "feed", "--width", std::to_string(width)};
    if (name == "main") argv.insert(argv.end(), {"--failover", hex("backup")});
    argv.push_back(hex(name));
    auto child = std::make_unique<DiscoveryChild>(
        ns->in(side == "a" ? ns->a : ns->b, argv),
        lanEnv(side == "a" ? "kdisc0" : "kdisc1", side == "a" ? "registry-a" : "registry-b"));
    EXPECT_EQ(child->readLine(10000), "ready");
    return child;
  };
  auto backup = feed("backup", 32, "b");
  auto main = feed("main", 64, "a");
  DiscoveryChild receiver(ns->in(ns->b, {KESTREL_ADVERTISE_PATH, "follow", hex("main")}),
                          lanEnv("kdisc1", "registry-b"));
  ASSERT_EQ(receiver.readLine(15000).rfind("width 64 ", 0), 0u) << "never reached the main source";
  main.reset();  // its input closes: the sender goes, with goodbyes
  ASSERT_EQ(receiver.readLine(10000).rfind("width 32 ", 0), 0u) << "never moved to the failover";
  main = feed("main", 64, "a");
  const auto returned = std::chrono::steady_clock::now();
  const std::string back = receiver.readLine(10000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
  std::printf("back on the LAN source %.2f s after it returned\n", seconds);
  ASSERT_EQ(back.rfind("width 64 ", 0), 0u) << "stayed on the failover";
  // Probing and announcing take about a second; twice that on a busy machine.
  EXPECT_LT(seconds, 2.0);
}
