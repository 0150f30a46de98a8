// Sources in a unicast DNS zone kept by a real server (knot), across a
// router: a sender in subnet A registers by signed update, a finder and a
// receiver in subnet B list it, receive it and see it go; the server refuses
// a wrong key and an unsigned update, and says so; the standard tools list
// what the library registered. The namespaces need root; the rest runs on
// loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "TransportTesting.h"
#include "ZoneServer.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Lines of the file at `path` that hold `text`.
size_t linesHolding(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The pattern is checked byte for byte: video raw, not compressed.
DiscoveryChild::Env zoneEnv(const ZoneServer& server, const std::string& keyPath,
                            const std::string& registry) {
  DiscoveryChild::Env env = {{"KESTREL_NDI_DNS_DOMAIN", ZoneServer::domain},
                             {"KESTREL_NDI_NETWORK_VIDEO", "raw"},
                             {"KESTREL_NDI_DNS_SERVER", server.endpoint()},
                             {"KESTREL_NDI_REGISTRY", registry}};
  if (!keyPath.empty()) env.emplace_back("KESTREL_NDI_DNS_KEY", keyPath);
  return env;
}

TEST(ZoneAcrossRouter, ListedReceivedAndRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  RoutedSubnets net;
  if (!net.ready) GTEST_SKIP() << "ip netns is not available here";
  ZoneServer server(net.router, "10.201.2.1", 53);
  if (!server.ready) GTEST_SKIP() << server.why;
  const std::string name = uniqueSourceName("zone");
  const std::string displayName = kestrel::ndi::sourceDisplayName(name.c_str());
  DiscoveryChild sender(
      net.in(net.a, {KESTREL_TRANSPORT_SENDER, name, "BGRA", "64", "36", "30", "0", "30", "20000"}),
      zoneEnv(server, server.keyPath(), server.folder + "/registry-a"));
  ASSERT_EQ(sender.readLine(10000), "ready");
  DiscoveryChild finder(net.in(net.b, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "60000"}),
                        zoneEnv(server, "", server.folder + "/registry-b"));
  const std::string added = finder.readLine(10000);
  // Only the address the SRV's host has, at the SRV's port.
  EXPECT_EQ(added.rfind("add ", 0), 0u) << added;
  EXPECT_NE(added.find(" tcp://10.201.1.2:"), std::string::npos) << added;
  EXPECT_EQ(added.find("127.0.0.1"), std::string::npos) << added;
  EXPECT_NE(added.find(displayName), std::string::npos) << added;

  // The standard tools see the instance and its records.
  const std::string ptr = server.query(std::string("_kestrelvid._tcp.") + ZoneServer::domain, "PTR", net.b);
  EXPECT_NE(ptr.find("_kestrelvid._tcp." + std::string(ZoneServer::domain)), std::string::npos) << ptr;
  const std::string instance = ptr.substr(0, ptr.find('\n'));
  const std::string txt = server.query(instance, "TXT", net.b);
  EXPECT_NE(txt.find("\"txtvers=1\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"name=" + displayName + "\""), std::string::npos) << txt;
  EXPECT_NE(server.query(instance, "SRV", net.b).find(ZoneServer::domain), std::string::npos);

  DiscoveryChild receiver(net.in(net.b, {KESTREL_TRANSPORT_RECEIVER, displayName, "BGRA", "64", "36", "29"}),
                          zoneEnv(server, "", server.folder + "/registry-b"));
  EXPECT_EQ(receiver.readLine(15000), "connected");
  const std::string whole = receiver.readLine(25000);
  EXPECT_EQ(receiver.readLine(1000), "broken 0");
  int status = -1;
  ASSERT_TRUE(receiver.waitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << whole;

  // A clean exit takes its records out of the zone, and the finder's list.
  sender.closeInput();
  ASSERT_TRUE(sender.waitExit(10000));
  const std::string removed = finder.readLine(5000);
  EXPECT_EQ(removed.rfind("remove ", 0), 0u) << removed;
  EXPECT_EQ(server.query(std::string("_kestrelvid._tcp.") + ZoneServer::domain, "PTR", net.b), "");
}

// A sender killed without removing its records: its neighbour in the zone
// finds it no longer answers and removes it; the finder across the router
// drops it within 90 s while the live one stays.
TEST(ZoneAcrossRouter, AKilledSendersRecordsLeave) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  RoutedSubnets net;
  if (!net.ready) GTEST_SKIP() << "ip netns is not available here";
  ZoneServer server(net.router, "10.201.2.1", 53);
  if (!server.ready) GTEST_SKIP() << server.why;
  std::vector<std::unique_ptr<DiscoveryChild>> senders;
  std::vector<std::string> names;
  for (const char* base : {"killed", "alive"}) {
    names.push_back(kestrel::ndi::sourceDisplayName(uniqueSourceName(base).c_str()));
    const std::string name = names.back().substr(names.back().find('(') + 1);
    senders.push_back(std::make_unique<DiscoveryChild>(
        net.in(net.a, {KESTREL_TRANSPORT_SENDER, name.substr(0, name.size() - 1), "BGRA", "64", "36", "1",
                       "0", "30", "100000"}),
        zoneEnv(server, server.keyPath(), server.folder + "/registry-a")));
    ASSERT_EQ(senders.back()->readLine(10000), "ready");
  }
  DiscoveryChild finder(net.in(net.b, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "100000"}),
                        zoneEnv(server, "", server.folder + "/registry-b"));
  std::string lines = finder.readLine(10000) + "\n" + finder.readLine(10000);
  ASSERT_NE(lines.find(names[0]), std::string::npos) << lines;
  ASSERT_NE(lines.find(names[1]), std::string::npos) << lines;
  senders[0]->kill(SIGKILL);
  ASSERT_TRUE(senders[0]->waitExit(5000));
  const std::string removed = finder.readLine(90000);
  EXPECT_EQ(removed.rfind("remove ", 0), 0u) << removed;
  EXPECT_NE(removed.find(names[0]), std::string::npos) << removed;
  const std::string ptr = server.query(std::string("_kestrelvid._tcp.") + ZoneServer::domain, "PTR", net.b);
  EXPECT_EQ(std::count(ptr.begin(), ptr.end(), '\n'), 1) << ptr;
}

// Instances whose records do not parse (no id; an SRV host without an
// address), put in the zone with the server's key by its own tool, are left
// out of the list, said once; a good source beside them is listed.
TEST(ZoneRecordsThatDoNotParse, AreLeftOutAndSaidOnce) {
  ZoneServer server("", "127.0.0.1", 20000 + (::getpid() + 13) % 20000);
  if (!server.ready) GTEST_SKIP() << server.why;
  const std::string zone = ZoneServer::domain, type = "_kestrelvid._tcp." + zone;
  const std::string said = server.run(
      "knsupdate -y hmac-sha256:kestrel-test:" + server.secret,
      "server " + server.address + " " + std::to_string(server.port) + "\nzone " + zone + "\n" +
          "update add " + type + " 60 PTR noid." + type + "\nupdate add noid." + type + " 60 SRV 0 0 9 h." +
          zone + "\nupdate add noid." + type + " 60 TXT txtvers=1\nupdate add h." + zone +
          " 60 A 127.0.0.1\n" + "update add " + type + " 60 PTR noaddress." + type +
          "\nupdate add noaddress." + type + " 60 SRV 0 0 9 nowhere." + zone + "\nupdate add noaddress." +
          type + " 60 TXT txtvers=1 id=00112233445566778899aabbccddeeff\nsend\n");
  ASSERT_NE(server.query("noid." + type, "SRV"), "") << said;
  DiscoveryChild sender({KESTREL_ADVERTISE_PATH, "publish", hex(uniqueSourceName("good"))},
                        zoneEnv(server, server.keyPath(), server.folder + "/registry-s"));
  ASSERT_EQ(sender.readLine(10000), "ready");
  const std::string errPath = server.folder + "/finder.err";
  DiscoveryChild finder({KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "4000"},
                        zoneEnv(server, "", server.folder + "/registry-f"), DiscoveryChild::noUser, errPath);
  const std::string added = finder.readLine(5000);
  EXPECT_NE(added.find("(xport-good-"), std::string::npos) << added;
  EXPECT_EQ(finder.readLine(6000).rfind("end ", 0), 0u);
  ASSERT_TRUE(finder.waitExit(5000));
  EXPECT_EQ(linesHolding(errPath, "kestrel-ndi: zone record refused: a TXT without an id"), 1u)
      << ZoneServer::output("cat " + errPath);
  EXPECT_EQ(linesHolding(errPath, "kestrel-ndi: zone record refused: an SRV host without an A record"), 1u);
}

// The keys the server refuses, and a key file others can read, each said by
// the sender once and nothing registered. On loopback: no root needed.
struct Refusal {
  const char* what;
  const char* keyName;  // null: the server's own key
  bool wrongSecret;
  mode_t mode;
  const char* said;
};
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.what; }

class ZoneRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ZoneRefusals, SaidOnceAndNothingRegistered) {
  ZoneServer server("", "127.0.0.1", 20000 + ::getpid() % 20000);
  if (!server.ready) GTEST_SKIP() << server.why;
  const Refusal& r = GetParam();
  const std::string keyPath = server.folder + "/sender.key";
  ZoneServer::writeKeyFile(keyPath, r.keyName != nullptr ? r.keyName : "kestrel-test",
                           r.wrongSecret ? ZoneServer::generateSecret() : server.secret);
  ::chmod(keyPath.c_str(), r.mode);
  const std::string errPath = server.folder + "/sender.err";
  {
    DiscoveryChild sender({KESTREL_ADVERTISE_PATH, "publish", hex(uniqueSourceName("refused"))},
                          zoneEnv(server, keyPath, server.folder + "/registry"), DiscoveryChild::noUser,
                          errPath);
    ASSERT_EQ(sender.readLine(10000), "ready");
    EXPECT_TRUE(waitUntil([&] { return linesHolding(errPath, r.said) > 0; }, 5000))
        << r.said << " not in " << ZoneServer::output("cat " + errPath);
  }
  EXPECT_EQ(linesHolding(errPath, "kestrel-ndi: "), 1u) << ZoneServer::output("cat " + errPath);
  EXPECT_EQ(server.query(std::string("_kestrelvid._tcp.") + ZoneServer::domain, "PTR"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ZoneRefusals,
    ::testing::Values(Refusal{"WrongSecret", nullptr, true, 0600, "refused an update of studio.test (BADSIG"},
                      Refusal{"UnknownKey", "stranger", false, 0600,
                              "refused an update of studio.test (BADKEY"},
                      Refusal{"ReadableByOthers", nullptr, false, 0644, "is readable by other users"},
                      Refusal{"ReadableByGroup", nullptr, false, 0640, "is readable by other users"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

// Without a key a sender stays off the zone and says so once; an update
// without a signature, sent with the server's own tool, is refused.
TEST(ZoneUnsigned, NoKeyStaysOffAndUnsignedUpdatesAreRefused) {
  ZoneServer server("", "127.0.0.1", 20000 + (::getpid() + 7) % 20000);
  if (!server.ready) GTEST_SKIP() << server.why;
  const std::string errPath = server.folder + "/sender.err";
  {
    DiscoveryChild sender({KESTREL_ADVERTISE_PATH, "publish", hex(uniqueSourceName("keyless"))},
                          zoneEnv(server, "", server.folder + "/registry"), DiscoveryChild::noUser, errPath);
    ASSERT_EQ(sender.readLine(10000), "ready");
  }
  EXPECT_EQ(linesHolding(errPath, "no KESTREL_NDI_DNS_KEY: sources are not registered in studio.test"), 1u);
  const std::string said =
      server.run("knsupdate", "server " + server.address + " " + std::to_string(server.port) + "\nzone " +
                                  ZoneServer::domain + "\nupdate add intruder." + ZoneServer::domain +
                                  " 60 TXT x\nsend\n");
  // Knot answers NOTAUTH to an update its ACL does not allow, bind9 REFUSED.
  EXPECT_TRUE(said.find("status: NOTAUTH") != std::string::npos ||
              said.find("status: REFUSED") != std::string::npos)
      << said;
  EXPECT_EQ(server.query(std::string("intruder.") + ZoneServer::domain, "TXT"), "");
}

}  // namespace
