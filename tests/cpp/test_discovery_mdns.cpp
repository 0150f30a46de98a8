// The multicast DNS rules between network namespaces that each test makes
// and removes: each standard behaviour is watched on the link by a
// hand-driven peer (kestrel-mdns-peer), which also plays the hostile host.
// Nothing here touches the machine's own interfaces. Needs root.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "LanPairTest.h"
#include "NetworkNamespaces.h"
#include "RootSkip.h"

namespace {

// Veth "kmdns0" (10.200.9.1) in namespace a, "kmdns1" (10.200.9.2) in b.
const char* const tag = "kmdns";
const char* const subnet = "10.200.9";
const std::string addressA = "10.200.9.1", addressB = "10.200.9.2";

// Lines until one starts with `last` (kept), or the timeout.
std::vector<std::string> linesUntil(DiscoveryChild& child, const std::string& last, int timeoutMs) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = child.readLine(timeoutMs);
    if (line.empty()) return lines;
    lines.push_back(line);
    if (line.rfind(last, 0) == 0) return lines;
  }
}

struct Packet {
  char kind;  // 'q' or 'r'
  long ms;
  std::string from, items;
  int knownAnswers = 0;
};

std::vector<Packet> packets(const std::vector<std::string>& lines) {
  std::vector<Packet> out;
  for (const std::string& line : lines) {
    if (line.size() < 2 || (line[0] != 'q' && line[0] != 'r') || line[1] != ' ') continue;
    std::istringstream in(line);
    Packet p;
    in >> p.kind >> p.ms >> p.from >> p.items;
    std::string ka;
    if (in >> ka && ka.rfind("ka=", 0) == 0) p.knownAnswers = std::stoi(ka.substr(3));
    // Items hold no spaces except inside labels: take the rest of the line.
    const size_t at = line.find(p.from) + p.from.size() + 1;
    p.items = line.substr(at, p.kind == 'q' ? line.rfind(" ka=") - at : std::string::npos);
    out.push_back(p);
  }
  return out;
}

struct Change {
  bool add;
  long ms;
  std::string url, name;
};

// The "add"/"remove" lines of a watching finder.
std::vector<Change> changes(const std::vector<std::string>& lines) {
  std::vector<Change> out;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word;
    Change c;
    in >> word >> c.ms;
    if (word == "add") {
      c.add = true;
      in >> c.url;
    } else if (word == "remove") {
      c.add = false;
    } else {
      continue;
    }
    std::getline(in, c.name);
    if (!c.name.empty() && c.name[0] == ' ') c.name.erase(0, 1);
    out.push_back(c);
  }
  return out;
}

class MdnsTest : public LanPairTest {
 protected:
  MdnsTest() : LanPairTest(tag, subnet) {}

  std::unique_ptr<DiscoveryChild> publisher(const std::string& side, const std::vector<std::string>& names,
                                            const std::string& groups = "") {
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321"};
    if (!groups.empty()) argv.insert(argv.end(), {"--groups", groups});
    for (const std::string& n : names) argv.push_back(hex(n));
    auto child =
        std::make_unique<DiscoveryChild>(ns->in(side == "a" ? ns->a : ns->b, argv),
                                         lanEnv(side == "a" ? "kmdns0" : "kmdns1", "registry-" + side));
    EXPECT_EQ(child->readLine(5000), "ready");
    return child;
  }

  std::unique_ptr<DiscoveryChild> watcher(const std::string& side, int timeoutMs,
                                          const std::string& groups = "",
                                          const std::string& registryName = "") {
    std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms",
                                     std::to_string(timeoutMs)};
    if (!groups.empty()) argv.insert(argv.end(), {"--groups", groups});
    return std::make_unique<DiscoveryChild>(
        ns->in(side == "a" ? ns->a : ns->b, argv),
        lanEnv(side == "a" ? "kmdns0" : "kmdns1", registryName.empty() ? "watch-" + side : registryName));
  }

  std::unique_ptr<DiscoveryChild> peer(const std::string& side) {
    return std::make_unique<DiscoveryChild>(
        ns->in(side == "a" ? ns->a : ns->b, {KESTREL_MDNS_PEER_PATH, side == "a" ? addressA : addressB}));
  }

  // A publisher of "cam" on side a, returned once `count` of its
  // announcements are on the link (seen from side b; 10 s at most): the
  // first ends its probing, the third its announcing.
  std::unique_ptr<DiscoveryChild> announcedPublisher(int count) {
    auto link = peer("b");
    link->writeLine("watch 0");
    EXPECT_EQ(link->readLine(5000), "done") << "the peer is listening";
    auto source = publisher("a", {"cam"});
    int seen = 0;
    for (int round = 0; round < 20 && seen < count; ++round) {
      link->writeLine("watch 500");
      for (const Packet& p : packets(linesUntil(*link, "done", 3000)))
        seen += p.kind == 'r' && p.from == addressA && p.items.find("(cam)") != std::string::npos;
    }
    EXPECT_GE(seen, count) << "announcements of the publisher";
    return source;
  }

  static std::string display(const std::string& name) {
    return kestrel::ndi::sourceDisplayName(name.c_str());
  }
};

}  // namespace

TEST_F(MdnsTest, BrowseQueriesBackOffAndListWhatTheyKnow) {
  auto source = publisher("a", {"cam"});
  auto link = peer("a");
  link->writeLine("watch 9000");
  auto finder = watcher("b", 10000);
  std::vector<Packet> seen = packets(linesUntil(*link, "done", 12000));
  std::vector<Packet> browse;
  for (const Packet& p : seen)
    if (p.kind == 'q' && p.from == addressB &&
        p.items.find("_kestrelvid._tcp.local/ptr") != std::string::npos)
      browse.push_back(p);
  ASSERT_GE(browse.size(), 3u) << "the finder's browse queries";
  // At once, then each gap at least half again the one before (1 s, 2 s, 4 s).
  for (size_t i = 2; i < browse.size(); ++i)
    EXPECT_GE(browse[i].ms - browse[i - 1].ms, (browse[i - 1].ms - browse[i - 2].ms) * 3 / 2) << i;
  EXPECT_LE(browse.size(), 5u) << "a fixed interval would ask 9 times in 9 s";
  // Before it has heard the source it knows no answer; once it holds the
  // source, it says so in every query. (On a busy machine the finder may
  // start late enough to hear an announcement before it first asks.)
  long firstHeardMs = -1;
  for (const Packet& p : seen)
    if (p.kind == 'r' && p.from == addressA && p.items.find("(cam)") != std::string::npos) {
      firstHeardMs = p.ms;
      break;
    }
  if (firstHeardMs < 0 || browse.front().ms < firstHeardMs) {
    EXPECT_EQ(browse.front().knownAnswers, 0);
  }
  EXPECT_GE(browse.back().knownAnswers, 1);
}

TEST_F(MdnsTest, KnownAnswersAndRepeatedQuestionsAreNotAnsweredAgain) {
  // Past probing and the three announcements (0, 1 and 3 s after).
  auto source = announcedPublisher(3);
  auto link = peer("b");
  const std::string label = hex(display("cam"));
  struct Case {
    const char* what;
    std::string ask;
    bool answered;
  };
  // Known answer first: an answer to the plain question would hold back a
  // second answer for a second (§6), hiding the suppression.
  const Case cases[] = {
      {"the browse question with our instance as a known answer", "ask browse ptr " + label, false},
      {"the plain browse question", "ask browse ptr", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link->writeLine(c.ask);
    ASSERT_EQ(link->readLine(2000), "sent");
    link->writeLine("watch 600");
    bool answered = false;
    for (const Packet& p : packets(linesUntil(*link, "done", 3000)))
      answered =
          answered || (p.kind == 'r' && p.from == addressA && p.items.find("(cam)") != std::string::npos);
    EXPECT_EQ(answered, c.answered);
  }
  // Three finders starting together ask the browse question about as often
  // as one: each question another asked is one it does not ask (§7.3).
  // Judged on the query due 7 s after a finder starts (after 0, 1 and 3 s),
  // when finders that started up to a second or two apart are in step.
  link = peer("a");
  link->writeLine("watch 13000");
  std::vector<std::unique_ptr<DiscoveryChild>> finders;
  for (int i = 0; i < 3; ++i) finders.push_back(watcher("b", 14000, "", "watch-" + std::to_string(i)));
  std::vector<long> browseTimes;
  for (const Packet& p : packets(linesUntil(*link, "done", 16000)))
    if (p.kind == 'q' && p.from == addressB &&
        p.items.find("_kestrelvid._tcp.local/ptr") != std::string::npos)
      browseTimes.push_back(p.ms);
  ASSERT_FALSE(browseTimes.empty());
  int asked = 0;
  std::string times;
  for (long ms : browseTimes) {
    asked += ms >= browseTimes.front() + 5000 && ms < browseTimes.front() + 11000;
    times += " " + std::to_string(ms - browseTimes.front());
  }
  // Each finder alone would ask once in that window: three times in all.
  EXPECT_LE(asked, 2) << asked << " browse queries from three finders, at ms" << times;
  EXPECT_GE(asked, 1);
}

TEST_F(MdnsTest, GoodbyesCountOnlyFromTheAddressThatAnnounced) {
  auto source = publisher("a", {"cam"});
  auto finder = watcher("b", 15000);
  std::vector<Change> first = changes(linesUntil(*finder, "add", 3000));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, display("cam"));
  EXPECT_EQ(first[0].url, "tcp://" + addressA + ":4321");
  // Another host's goodbye for it: ignored.
  auto liar = peer("b");
  liar->writeLine("goodbye " + hex(display("cam")) + " 4321");
  ASSERT_EQ(liar->readLine(2000), "sent");
  EXPECT_EQ(finder->readLine(2000), "") << "a goodbye from another address removed the source";
  // One with the holder's own address, which the holder never hears (as
  // the kernel drops a packet from its own address): kept, as the holder
  // answers the finder's question within the second of grace.
  auto spoofer = peer("a");
  spoofer->writeLine("unlooped");
  ASSERT_EQ(spoofer->readLine(2000), "unlooped");
  spoofer->writeLine("goodbye " + hex(display("cam")) + " 4321");
  ASSERT_EQ(spoofer->readLine(2000), "sent");
  EXPECT_EQ(finder->readLine(3000), "") << "a goodbye spoofed with the holder's address removed the source";
  // Its own goodbye: gone after the second of grace.
  source->writeLine("withdraw 0");
  ASSERT_EQ(source->readLine(2000), "withdrawn 0");
  std::vector<Change> gone = changes({finder->readLine(2500)});
  ASSERT_EQ(gone.size(), 1u) << "still listed 2.5 s after its goodbye";
  EXPECT_FALSE(gone[0].add);
}

TEST_F(MdnsTest, AHolderAnswersAtOnceWhatContradictsItsName) {
  auto source = announcedPublisher(3);
  auto link = peer("b");
  struct Case {
    const char* what;
    std::string command;
  };
  const Case cases[] = {{"a goodbye for it", "goodbye"}, {"other records under its name", "claim"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link->writeLine(c.command + " " + hex(display("cam")) + " 7777");
    ASSERT_EQ(link->readLine(2000), "sent");
    link->writeLine("watch 700");
    int answers = 0;
    for (const Packet& p : packets(linesUntil(*link, "done", 3000)))
      answers += p.kind == 'r' && p.from == addressA && p.items.find("(cam)") != std::string::npos;
    EXPECT_GE(answers, 1) << "the holder let it stand";
  }
}

TEST_F(MdnsTest, ANameTakenElsewhereIsRenamedAndItsHolderKeepsItsPlace) {
  // Both namespaces share the host name, so both sources are "HOST (cam)".
  auto holder = announcedPublisher(1);
  auto second = publisher("b", {"cam"});
  auto finder = watcher("a", 12000);
  std::vector<Change> seen;
  for (int i = 0; i < 2; ++i)
    for (const Change& c : changes(linesUntil(*finder, "add", 4000))) seen.push_back(c);
  ASSERT_EQ(seen.size(), 2u);
  std::map<std::string, std::string> urls;
  for (const Change& c : seen) urls[c.name] = c.url;
  EXPECT_EQ(urls[display("cam")], "tcp://" + addressA + ":4321");
  EXPECT_EQ(urls[display("cam") + " (2)"], "tcp://" + addressB + ":4321");
  // An impostor that skips probing and claims the holder's name once gets
  // no place in the list: the name is listed under neither until the
  // impostor has been silent a while, then under its holder again.
  auto impostor = peer("b");
  impostor->writeLine("claim " + hex(display("cam")) + " 7777");
  ASSERT_EQ(impostor->readLine(2000), "sent");
  std::vector<Change> contested = changes(linesUntil(*finder, "add", 10000));
  ASSERT_EQ(contested.size(), 2u) << "removed while contested, then listed again";
  EXPECT_FALSE(contested[0].add);
  EXPECT_EQ(contested[1].name, display("cam"));
  EXPECT_EQ(contested[1].url, "tcp://" + addressA + ":4321");
}

TEST_F(MdnsTest, ASquatterSlowsProbingButNeverEndsItAndTheNameComesBack) {
  // A host answering every probe for 25 s with records of its own.
  auto squatter = peer("b");
  squatter->writeLine("watch 0");
  ASSERT_EQ(squatter->readLine(5000), "done");
  squatter->writeLine("squat 25000");
  const std::string errors = root + "/publisher-stderr";
  DiscoveryChild source(ns->in(ns->a, {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321",
                                       "--timeout-ms", "60000", hex("cam")}),
                        lanEnv("kmdns0", "registry-a"), DiscoveryChild::noUser, errors);
  ASSERT_EQ(source.readLine(5000), "ready");
  std::istringstream squatted(squatter->readLine(30000));
  std::string word;
  long answered = 0, recent = 0;
  squatted >> word >> answered >> recent;
  ASSERT_EQ(word, "squatted");
  // Fifteen conflicts come fast; then one probe in 5 s: two in the last 10 s.
  EXPECT_GE(answered, 15);
  EXPECT_LE(recent, 3) << answered << " probes answered in all";
  // The squatter gone, a finder lists the source under its own name within 20 s.
  auto finder = watcher("b", 20000);
  bool listed = false;
  for (const Change& c : changes(linesUntil(*finder, "add", 22000)))
    listed = listed || (c.add && c.name == display("cam") && c.url == "tcp://" + addressA + ":4321");
  EXPECT_TRUE(listed) << "not listed as itself within 20 s of the squatter's end";
  size_t said = 0;
  std::ifstream lines(errors);
  for (std::string line; std::getline(lines, line);)
    said += line.find("answers for every name") != std::string::npos;
  EXPECT_EQ(said, 1u) << "the contest is said once";
}

// A host behind a router (side b routes to 10.201.9.0/24): what it sends
// is not from the link, however it is addressed.
TEST_F(MdnsTest, AHostOffTheLinkIsNotHeardButMayAskByUnicast) {
  RoutedHost far("kmdns", ns->a, ns->b, addressB, "10.201.9");
  ROOT_SKIP_UNLESS(far.ready, "the routed namespace could not be made");
  auto offLink = std::make_unique<DiscoveryChild>(far.in({KESTREL_MDNS_PEER_PATH, far.address}));
  // Conflicting records by unicast to port 5353 while the source probes.
  offLink->writeLine("spray " + addressA + " 5353 5353 150 50 " + hex(display("cam")));
  auto source = publisher("a", {"cam"});
  auto finder = watcher("a", 6000);
  // Then forged responses at every port a finder's socket may have.
  EXPECT_EQ(offLink->readLine(8000).rfind("sent ", 0), 0u);
  offLink->writeLine("spray " + addressA + " 32768 60999 28232 20000 " + hex("far (evil)"));
  EXPECT_EQ(offLink->readLine(8000).rfind("sent ", 0), 0u);
  std::vector<Change> seen = changes(linesUntil(*finder, "end", 8000));
  ASSERT_EQ(seen.size(), 1u) << "the finder listed something from off the link";
  EXPECT_EQ(seen[0].name, display("cam")) << "the source renamed for an off-link claim";
  // A finder off the link asking the source's host by unicast still lists it.
  DiscoveryChild direct(far.in({KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "3000"}),
                        DiscoveryChild::Env{{"KESTREL_NDI_SCOPE", "lan"},
                                            {"KESTREL_NDI_HOSTS", addressA},
                                            {"KESTREL_NDI_REGISTRY", root + "/watch-far"}});
  std::vector<Change> asked = changes(linesUntil(direct, "end", 6000));
  ASSERT_EQ(asked.size(), 1u) << "a unicast host off the link was not heard";
  EXPECT_EQ(asked[0].name, display("cam"));
}

TEST_F(MdnsTest, GroupsDecideWhoSeesWhom) {
  auto studio = publisher("a", {"studio-cam"}, "Studio");
  auto open = publisher("a", {"open-cam"});
  struct Case {
    std::string groups;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"", {"open-cam"}},
      {"studio", {"studio-cam"}},
      {"public, STUDIO", {"open-cam", "studio-cam"}},
      {"elsewhere", {}},
  };
  std::vector<std::unique_ptr<DiscoveryChild>> finders;
  for (size_t i = 0; i < std::size(cases); ++i)
    finders.push_back(watcher("b", 3000, cases[i].groups, "watch-" + std::to_string(i)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("finder groups \"" + cases[i].groups + "\"");
    std::vector<std::string> names;
    for (const Change& c : changes(linesUntil(*finders[i], "end", 6000))) names.push_back(c.name);
    std::vector<std::string> wanted;
    for (const std::string& n : cases[i].seen) wanted.push_back(display(n));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, wanted);
  }
}

TEST_F(MdnsTest, AFinderListsEveryOneOf260SourcesOfOneHost) {
  std::vector<std::string> names;
  for (int i = 0; i < 260; ++i) names.push_back("cam-" + std::to_string(i));
  auto many = publisher("a", names);
  auto finder = watcher("b", 6000);
  size_t added = 0, removed = 0;
  for (const Change& c : changes(linesUntil(*finder, "end", 9000))) (c.add ? added : removed)++;
  EXPECT_EQ(added, 260u);
  EXPECT_EQ(removed, 0u);
}

TEST_F(MdnsTest, AQueryFloodFromOneAddressSilencesNobodyElse) {
  auto source = publisher("a", {"cam"});
  auto steady = watcher("b", 12000, "", "watch-steady");
  ASSERT_EQ(changes(linesUntil(*steady, "add", 3000)).size(), 1u);
  struct Case {
    const char* what;
    std::string flood;
  };
  // 2,000 queries a second for 3 s, multicast answers asked for, then
  // unicast ones (QU): neither may cost another finder its answers.
  const Case cases[] = {{"QM flood", "flood 6000 2000"}, {"QU flood", "flood 6000 2000 qu"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto flooder = peer("a");  // beside the responder: nothing in its way
    flooder->writeLine(c.flood);
    ::usleep(500 * 1000);
    // A finder starting during the flood, and one asking by unicast.
    auto late = watcher("b", 2500, "", "watch-late");
    auto direct = std::make_unique<DiscoveryChild>(
        ns->in(ns->b, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "2500"}),
        DiscoveryChild::Env{{"KESTREL_NDI_SCOPE", "lan"},
                            {"KESTREL_NDI_HOSTS", addressA},
                            {"KESTREL_NDI_REGISTRY", root + "/watch-direct"}});
    EXPECT_EQ(changes(linesUntil(*late, "end", 5000)).size(), 1u) << "a finder starting in the flood";
    EXPECT_EQ(changes(linesUntil(*direct, "end", 5000)).size(), 1u) << "a unicast finder in the flood";
    EXPECT_EQ(flooder->readLine(6000).rfind("sent ", 0), 0u);
  }
  EXPECT_EQ(steady->readLine(100), "") << "the steady finder lost the source";
}

// CPU seconds a process has spent, from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(MdnsTest, PointerChainsCostAFinderLittleAndHideNoNewSource) {
  auto finder = watcher("b", 9000);
  ::usleep(300 * 1000);
  // 1,000 datagrams a second for 6 s, each 8.9 KB: 424 names of 1,900
  // backward pointers each, beside the host that publishes next.
  auto flooder = peer("a");
  flooder->writeLine("chains 6000 1000 424 1900");
  ::usleep(1000 * 1000);
  const double cpuBefore = processCpuSeconds(finder->processId());
  const auto start = std::chrono::steady_clock::now();
  auto source = publisher("a", {"cam"});
  const std::vector<Change> seen = changes(linesUntil(*finder, "add", 3500));
  const double listedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = processCpuSeconds(finder->processId()) - cpuBefore;
  ASSERT_EQ(seen.size(), 1u) << "a source published during the flood stayed unlisted";
  EXPECT_EQ(seen[0].name, display("cam"));
  std::printf("listed %.2f s after publishing; the finder spent %.2f cores meanwhile\n", listedS,
              cpu / listedS);
  EXPECT_EQ(flooder->readLine(8000).rfind("sent ", 0), 0u);
}

// Three hosts on a bridge: the holder of "cam", an impostor announcing the
// same instance with records of its own, and the finders.
TEST_F(DiscoveryTest, AFinderStartingDuringAnImpostorsAnnouncementsNeverListsIt) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
  NamespaceBridge net("krace", "10.215", 3);
  ROOT_SKIP_UNLESS(net.ready, "ip netns or the bridge is not available here");
  auto env = [&](const std::string& registryName) {
    return DiscoveryChild::Env{{"KESTREL_NDI_SCOPE", "lan"},
                               {"KESTREL_NDI_INTERFACES", "kv0"},
                               {"KESTREL_NDI_REGISTRY", root + "/" + registryName}};
  };
  auto watcher = [&](int timeoutMs, const std::string& registryName) {
    return std::make_unique<DiscoveryChild>(
        net.in(2, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", std::to_string(timeoutMs)}),
        env(registryName));
  };
  const std::string name = kestrel::ndi::sourceDisplayName("cam");
  const std::string holderUrl = "tcp://" + net.addresses[0] + ":4321";
  DiscoveryChild holder(
      net.in(0, {KESTREL_ADVERTISE_PATH, "publish", "--url", "tcp://127.0.0.1:4321", hex("cam")}),
      env("holder"));
  ASSERT_EQ(holder.readLine(5000), "ready");
  auto steady = watcher(40000, "watch-steady");
  std::vector<Change> first = changes(linesUntil(*steady, "add", 5000));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].url, holderUrl);
  // The impostor announces the instance 50 times a second for 12 s, so its
  // records reach a new finder before the holder's answers; fifteen fresh
  // finders start 200 ms apart meanwhile.
  DiscoveryChild impostor(net.in(1, {KESTREL_MDNS_PEER_PATH, net.addresses[1]}));
  impostor.writeLine("claims 600 50 " + hex(name) + " 7777");
  std::vector<std::unique_ptr<DiscoveryChild>> finders;
  for (int i = 0; i < 15; ++i) {
    finders.push_back(watcher(2500, "watch-" + std::to_string(i)));
    ::usleep(200 * 1000);
  }
  int impostorListed = 0;
  for (auto& f : finders)
    for (const Change& c : changes(linesUntil(*f, "end", 6000)))
      impostorListed += c.add && c.url.find(":7777") != std::string::npos;
  EXPECT_EQ(impostorListed, 0) << "fresh finders listed the impostor";
  // The finder that held the source lost it to the contest, never to the
  // impostor, and lists its holder again within 20 s of the impostor's end.
  EXPECT_EQ(impostor.readLine(14000).rfind("sent ", 0), 0u);
  const auto end = std::chrono::steady_clock::now();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - end < std::chrono::seconds(20)) {
    std::vector<Change> seen = changes({steady->readLine(1000)});
    for (const Change& c : seen) {
      EXPECT_TRUE(!c.add || c.url == holderUrl) << c.url;
      back = back || (c.add && c.url == holderUrl);
    }
  }
  EXPECT_TRUE(back) << "the holder was not listed again within 20 s of the impostor's end";
}

// Forty hosts on one bridge, each with a sender: with one finder on the
// network, then with a finder on every host. Multicast answers serve every
// finder at once and repeated questions are not asked again, so what a host
// receives does not grow with the number of finders; nobody drops a source.
TEST_F(DiscoveryTest, FortyFindersCostAHostNoMoreThanOneAndNeverFlap) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
  constexpr int hosts = 40;
  NamespaceBridge net("kscale", "10.214", hosts);
  ROOT_SKIP_UNLESS(net.ready, "ip netns or the bridge is not available here");
  auto env = [&](const std::string& registryName) {
    return DiscoveryChild::Env{{"KESTREL_NDI_SCOPE", "lan"},
                               {"KESTREL_NDI_INTERFACES", "kv0"},
                               {"KESTREL_NDI_REGISTRY", root + "/" + registryName}};
  };
  std::vector<std::unique_ptr<DiscoveryChild>> senders, finders;
  for (int i = 0; i < hosts; ++i)
    senders.push_back(std::make_unique<DiscoveryChild>(
        net.in(i,
               {KESTREL_ADVERTISE_PATH, "publish", "--timeout-ms", "120000", hex("h" + std::to_string(i))}),
        env("s" + std::to_string(i))));
  for (auto& s : senders) ASSERT_EQ(s->readLine(10000), "ready");
  ::usleep(4000 * 1000);  // probed and announced
  // Refreshes come in rounds, one a 24.3 s (80-82% of the 30 s TTL, from the
  // answers to the finders' first queries): each 24 s window, 3 to 8 s after
  // a change, holds one round.
  constexpr int windowS = 24;
  auto meanRate = [&] {
    std::vector<long> before;
    for (int i = 0; i < hosts; ++i) before.push_back(net.rxPackets(i));
    ::sleep(windowS);
    double sum = 0;
    for (int i = 0; i < hosts; ++i) sum += static_cast<double>(net.rxPackets(i) - before[i]) / windowS;
    return sum / hosts;
  };
  for (int i = 0; i < hosts; ++i)
    finders.push_back(std::make_unique<DiscoveryChild>(
        net.in(i, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms", "110000"}),
        env("f" + std::to_string(i))));
  // Past the start: the first answers came by unicast, and the kernel
  // confirms those neighbours by ARP some 5 s later.
  ::usleep(8000 * 1000);
  const double everyHost = meanRate();
  // All but the first stop; what they listed meanwhile is checked.
  for (int i = 1; i < hosts; ++i) finders[i]->closeInput();
  for (int i = 1; i < hosts; ++i) {
    SCOPED_TRACE("finder on host " + std::to_string(i));
    size_t added = 0, removed = 0;
    for (const Change& c : changes(linesUntil(*finders[i], "end", 10000))) (c.add ? added : removed)++;
    EXPECT_EQ(added, static_cast<size_t>(hosts));
    EXPECT_EQ(removed, 0u) << "flaps";
  }
  ::usleep(3000 * 1000);
  const double oneFinder = meanRate();
  finders[0]->closeInput();
  size_t added = 0, removed = 0;
  for (const Change& c : changes(linesUntil(*finders[0], "end", 10000))) (c.add ? added : removed)++;
  EXPECT_EQ(added, static_cast<size_t>(hosts));
  EXPECT_EQ(removed, 0u) << "flaps of the finder that stayed";
  std::printf("packets/s received per host: %.1f with one finder, %.1f with %d\n", oneFinder, everyHost,
              hosts);
  // Finders asking on their own, each its own questions, would cost each
  // host about as many times one finder's traffic as there are finders; a
  // slow build suppresses fewer duplicate questions, so the bound leaves it
  // room (the benchmark prints the ratio).
  EXPECT_LE(everyHost, oneFinder * 2 + 1.0)
      << oneFinder << " with one finder, " << everyHost << " with " << hosts;
}

TEST_F(MdnsTest, TwentyFindersOfOneProcessAskAsOneFinderDoes) {
  auto source = publisher("a", {"cam"});
  struct Case {
    const char* name;
    int finders;
  };
  const Case cases[] = {{"one finder", 1}, {"twenty finders", 20}};
  std::map<int, size_t> queries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = peer("a");
    // Listening before the finder starts: a first watch that ends at once.
    link->writeLine("watch 1");
    linesUntil(*link, "done", 5000);
    link->writeLine("watch 5500");
    auto finder =
        std::make_unique<DiscoveryChild>(ns->in(ns->b, {KESTREL_ADVERTISE_PATH, "watch", "--timeout-ms",
                                                        "5000", "--finders", std::to_string(c.finders)}),
                                         lanEnv("kmdns1", std::string("watch-") + std::to_string(c.finders)));
    size_t asked = 0;
    for (const Packet& p : packets(linesUntil(*link, "done", 8000)))
      if (p.kind == 'q' && p.from == addressB) ++asked;
    const std::vector<Change> seen = changes(linesUntil(*finder, "end", 3000));
    ASSERT_EQ(seen.size(), 1u) << "the finder lists the source";
    queries[c.finders] = asked;
  }
  std::printf("queries in 5 s: %zu with one finder, %zu with twenty\n", queries[1], queries[20]);
  EXPECT_GE(queries[1], 2u) << "the browse question and its one-shot";
  // The random waits of the back-off may let one more query into the window.
  EXPECT_LE(queries[20], queries[1] + 1) << "twenty queriers would ask at least 40 times";
}
