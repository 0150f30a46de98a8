// The LAN scope beside other implementations of multicast DNS, between two
// network namespaces the test makes and removes: python-zeroconf (pinned in
// scripts/requirements-dev.txt, run by the build's interpreter, or
// KESTREL_TEST_PYTHON) lists our
// sources and registers a service our finder lists, and avahi-daemon (from
// scripts/debian-packages.txt) answers on the same host and port as our
// responder. Needs root; skips, saying why, when a peer is missing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "LanPairTest.h"
#include "NetworkNamespaces.h"

namespace {

const char* const tag = "kzc";
const char* const subnet = "10.200.11";
const std::string addressA = "10.200.11.1", addressB = "10.200.11.2";
const std::string peerScript = std::string(KESTREL_TESTS_DIR) + "/helpers/zeroconf_peer.py";

std::string python() {
  const char* p = std::getenv("KESTREL_TEST_PYTHON");
  if (p != nullptr && p[0] != '\0') return p;
  // The build's own interpreter (the project's venv) when there is one.
  const std::string built = KESTREL_TEST_PYTHON_DEFAULT;
  return built.empty() ? "python3" : built;
}

class InteropTest : public LanPairTest {
 protected:
  InteropTest() : LanPairTest(tag, subnet) {}

  // The zeroconf lines of a browse from namespace b.
  std::vector<std::string> zeroconfBrowse(int seconds) {
    DiscoveryChild browser(
        ns->in(ns->b, {python(), peerScript, addressB, "browse", std::to_string(seconds)}));
    std::vector<std::string> services;
    for (;;) {
      std::string line = browser.readLine(seconds * 1000 + 5000);
      if (line.empty() || line == "done") return services;
      services.push_back(line);
    }
  }
};

bool zeroconfInstalled() { return runQuietly(python() + " -c 'import zeroconf'"); }

}  // namespace

TEST_F(InteropTest, ZeroconfListsOurSourceWithHostPortAndTxt) {
  if (!zeroconfInstalled())
    GTEST_SKIP() << python() << " cannot import zeroconf (scripts/requirements-dev.txt)";
  DiscoveryChild publisher(ns->in(ns->a, {KESTREL_ADVERTISE_PATH, "publish", "--groups", "studio", "--url",
                                          "tcp://127.0.0.1:4321", hex("cam")}),
                           lanEnv("kzc0", "registry-a"));
  ASSERT_EQ(publisher.readLine(5000), "ready");
  const std::string display = kestrel::ndi::sourceDisplayName("cam");
  std::vector<std::string> services = zeroconfBrowse(3);
  ASSERT_EQ(services.size(), 1u);
  const std::string& s = services[0];
  EXPECT_EQ(s.rfind("service " + display + "._kestrelvid._tcp.local.|", 0), 0u) << s;
  EXPECT_NE(s.find("|4321|" + addressA + "|"), std::string::npos) << s;
  EXPECT_NE(s.find("-10-200-11-1.local.|"), std::string::npos) << s;
  for (const char* key : {"groups=studio", "txtvers=1", "url=tcp://127.0.0.1:4321", "id="})
    EXPECT_NE(s.find(key), std::string::npos) << key << " in " << s;
}

TEST_F(InteropTest, OurFinderListsAServiceZeroconfRegisters) {
  if (!zeroconfInstalled())
    GTEST_SKIP() << python() << " cannot import zeroconf (scripts/requirements-dev.txt)";
  DiscoveryChild registrar(ns->in(ns->b, {python(), peerScript, addressB, "register", "zc-cam", "5000"}));
  ASSERT_EQ(registrar.readLine(10000), "registered");
  DiscoveryChild finder(ns->in(ns->a, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "8000"}),
                        lanEnv("kzc0", "watch-a"));
  EXPECT_EQ(finder.readLine(3000).substr(0, 4), "add ");
  // Its goodbye at unregistering ends the listing.
  registrar.closeInput();
  const std::string gone = finder.readLine(3000);
  EXPECT_EQ(gone.substr(0, 7), "remove ") << gone;
}

TEST_F(InteropTest, AvahiDaemonBesideOurResponderOnOneHost) {
  if (!runQuietly("command -v avahi-daemon"))
    GTEST_SKIP() << "avahi-daemon is not installed (scripts/debian-packages.txt)";
  // Avahi in namespace a with a config of its own, no D-Bus, and a private
  // /run and services folder (a mount namespace of its own): nothing of the
  // machine's is read or written. Its one service is of our type.
  const std::string conf = root + "/avahi.conf";
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=kzc0\nenable-dbus=no\n"
        "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n",
        f);
    std::fclose(f);
  }
  const std::string service =
      "<service-group><name>avahi-cam</name><service><type>_kestrelvid._tcp</type><port>6000</port>"
      "<txt-record>txtvers=1</txt-record></service></service-group>";
  const std::string script =
      "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/avahi/services && "
      "printf '%s' '" +
      service +
      "' > /etc/avahi/services/kestrel.service && "
      "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
      conf;
  DiscoveryChild avahi(ns->in(ns->a, {"unshare", "-m", "--propagation", "private", "sh", "-c", script}), {},
                       DiscoveryChild::noUser, root + "/avahi.log");
  DiscoveryChild publisher(
      ns->in(ns->a, {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321", hex("cam")}),
      lanEnv("kzc0", "registry-a"));
  ASSERT_EQ(publisher.readLine(5000), "ready") << "our responder shares port 5353 with avahi-daemon";
  DiscoveryChild finder(ns->in(ns->b, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "4000"}),
                        lanEnv("kzc1", "watch-b"));
  std::vector<std::string> urls;
  for (std::string line = finder.readLine(6000); !line.empty() && line.rfind("end", 0) != 0;
       line = finder.readLine(6000))
    if (line.rfind("add ", 0) == 0) urls.push_back(line.substr(line.find(" tcp://") + 1));
  std::sort(urls.begin(), urls.end());
  const std::string display = kestrel::ndi::sourceDisplayName("cam");
  ASSERT_EQ(urls.size(), 2u) << "see " << root << "/avahi.log";
  EXPECT_EQ(urls[0], "tcp://" + addressA + ":4321 " + display);
  EXPECT_EQ(urls[1], "tcp://" + addressA + ":6000 avahi-cam");
  if (zeroconfInstalled()) {
    EXPECT_EQ(zeroconfBrowse(3).size(), 2u) << "a third implementation lists both";
  }
}
