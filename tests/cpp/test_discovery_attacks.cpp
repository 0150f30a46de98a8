// Discovery against other local users: each test is an attack another user
// (or a temp cleaner) could make on this host, and checks that it fails.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "Finder.h"
#include "NDIlib.h"
#include "RegistryKeeper.h"
#include "RegistryRoot.h"
#include "RootSkip.h"
#include "UsersTest.h"

using kestrel::ndi::SourceAdvert;
using namespace users;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The count includes the descriptor that the iterator opens to read the directory. That one is in
// both counts when two are subtracted, so it cancels out.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

// User and system time of the calling thread alone. Work done by other threads of the process is
// not in it.
double threadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A match at position 0 is a prefix, and each true comparison adds 1.
size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

size_t countListed(const std::vector<std::string>& names, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : names) n += name.rfind(prefix, 0) == 0;
  return n;
}

// Opens a finder with default settings as soon as it is declared, so a test that changes the
// registry root must do so first.
struct FinderHandle {
  NDIlib_find_instance_t handle = NDIlib_find_create_v2(nullptr);
  ~FinderHandle() { NDIlib_find_destroy(handle); }
};

}  // namespace

TEST_F(UsersTest, ReceiverStaysWithItsPublisherWhenItsSenderRestarts) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run children as other users");
  struct Case {
    const char* name;
    uid_t wanted;  // the user whose source the receiver was made for
  };
  const Case cases[] = {{"this user's source", ::geteuid()}, {"another user's source", thirdUid}};
  constexpr int wantedWidth = 64, rivalWidth = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "cam-" + std::to_string(&c - cases) + "-" + std::to_string(::getpid());
    const std::string display = sourceDisplayName(name.c_str());
    auto sender = [&](uid_t uid, int width) { return senderOf(uid, name, width); };
    // The rival publishes the same name first, and beside it an entry made by
    // hand that claims publication at time 0 and points at the rival.
    auto rival = sender(otherUid, rivalWidth);
    ASSERT_EQ(rival->readLine(5000), "ready");
    const std::string rivalUrl = urlPublishedBy(display, otherUid, 2000);
    ASSERT_FALSE(rivalUrl.empty());
    OwnedFd claim = plantEntry(users + "/" + nameFor(otherUid), name, otherUid, true, 0, rivalUrl, 0);
    auto wanted = sender(c.wanted, wantedWidth);
    ASSERT_EQ(wanted->readLine(5000), "ready");
    const std::string wantedUrl = urlPublishedBy(display, c.wanted, 2000);
    ASSERT_FALSE(wantedUrl.empty());

    FinderHandle f;
    ASSERT_GE(waitForList(f.handle, [&](auto& names) { return countListed(names, display) == 3; }, 2000), 0);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(f.handle, &count);
    ASSERT_EQ(count, 3u);
    if (c.wanted == ::geteuid()) {
      EXPECT_EQ(sources[0].p_url_address, wantedUrl) << "this user's own comes first";
    }

    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = display.c_str();
    settings.source_to_connect_to.p_url_address = wantedUrl.c_str();
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    auto captureWidth = [&](uint32_t timeoutMs) {
      NDIlib_video_frame_v2_t frame;
      if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, timeoutMs) != NDIlib_frame_type_video)
        return -1;
      int width = frame.xres;
      NDIlib_recv_free_video_v2(receiver, &frame);
      return width;
    };
    EXPECT_EQ(captureWidth(5000), wantedWidth);

    // Its sender restarts, on another port.
    wanted->kill(SIGKILL);
    ASSERT_TRUE(wanted->waitExit(2000));
    wanted = sender(c.wanted, wantedWidth);
    ASSERT_EQ(wanted->readLine(5000), "ready");
    // At most a few frames of the old sender were still queued; the rest come
    // from the new one, and none from the rival.
    int fromWanted = 0, fromRival = 0;
    const Clock::time_point start = Clock::now();
    while (fromWanted < 12 && fromRival == 0 && msSince(start) < 15000) {
      const int width = captureWidth(1000);
      fromWanted += width == wantedWidth;
      fromRival += width == rivalWidth;
    }
    EXPECT_EQ(fromRival, 0) << "the receiver went over to another user's source";
    EXPECT_GE(fromWanted, 12) << "no frames from the restarted sender";
    NDIlib_recv_destroy(receiver);
    rival->kill(SIGKILL);
    wanted->kill(SIGKILL);
  }
}

TEST_F(UsersTest, NoUserCanStopAnotherFromPublishingOrListing) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run children as other users");
  const uid_t victim = thirdUid, attacker = otherUid;
  struct Case {
    const char* name;
    // Makes what the attacker leaves in the victim's place under `u`.
    std::function<void(const std::string& u, const std::string& place)> plant;
  };
  const Case cases[] = {
      {"a directory of the attacker", [&](auto&, auto& place) { makeDir(place, attacker, 0755); }},
      {"a directory of the attacker, open to all",
       [&](auto&, auto& place) { makeDir(place, attacker, 0777); }},
      {"a file",
       [&](auto&, auto& place) {
         std::ofstream(place) << "x";
         ASSERT_EQ(::chown(place.c_str(), attacker, attacker), 0);
       }},
      {"a symlink to the attacker's directory",
       [&](auto& u, auto& place) {
         makeDir(u + "/" + nameFor(attacker), attacker, 0755);
         ASSERT_EQ(::symlink((u + "/" + nameFor(attacker)).c_str(), place.c_str()), 0);
         ASSERT_EQ(::lchown(place.c_str(), attacker, attacker), 0);
       }},
      {"a FIFO",
       [&](auto&, auto& place) {
         ASSERT_EQ(::mkfifo(place.c_str(), 0666), 0);
         ASSERT_EQ(::chown(place.c_str(), attacker, attacker), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseUsers = root + "/case-" + std::to_string(&c - cases);
    makeDir(caseUsers, 0, 01777);
    ::setenv("KESTREL_NDI_REGISTRY_ROOT", caseUsers.c_str(), 1);
    const std::string place = caseUsers + "/" + nameFor(victim);
    c.plant(caseUsers, place);
    const DiscoveryChild::Env env = {{"KESTREL_NDI_REGISTRY", ""}, {"KESTREL_NDI_REGISTRY_ROOT", caseUsers}};
    const std::string errors = root + "/stderr-" + std::to_string(&c - cases);
    DiscoveryChild publisher({KESTREL_ADVERTISE_PATH, "publish", hex("one"), hex("two")}, env, victim,
                             errors);
    ASSERT_EQ(publisher.readLine(5000), "ready");
    // Listed by another user (this process) and by the victim's own finder.
    std::vector<std::string> listed = scanOnce();
    EXPECT_TRUE(contains(listed, sourceDisplayName("one")) && contains(listed, sourceDisplayName("two")))
        << ::testing::PrintToString(listed);
    DiscoveryChild finder({KESTREL_ADVERTISE_PATH, "find", "--timeout-ms", "3000", hex("one")}, env, victim);
    EXPECT_EQ(finder.readLine(3000).rfind("found ", 0), 0u) << "the victim cannot list its own source";
    finder.kill(SIGKILL);
    // Said once, for two sources; what the attacker made is left alone.
    const std::vector<std::string> said = fileLines(errors);
    EXPECT_EQ(
        linesStartingWith(said, "kestrel-ndi: " + place + " is not this user's directory; publishing in " +
                                    caseUsers + "/" + nameFor(victim) + "."),
        1u)
        << ::testing::PrintToString(said);
    EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_TRUE(exists(place));
  }
}

TEST_F(UsersTest, WhyPublishingFailsIsSaidOnce) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run a child as another user");
  // A root where the user may not create anything.
  const std::string closed = root + "/closed";
  makeDir(closed, 0, 0755);
  const std::string errors = root + "/stderr";
  DiscoveryChild publisher({KESTREL_ADVERTISE_PATH, "publish", "--c-ops", hex("one"), hex("two")},
                           {{"KESTREL_NDI_REGISTRY", ""}, {"KESTREL_NDI_REGISTRY_ROOT", closed}}, thirdUid,
                           errors);
  int status = -1;
  ASSERT_TRUE(publisher.waitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  const std::vector<std::string> said = fileLines(errors);
  EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_EQ(linesStartingWith(said, "kestrel-ndi: cannot create a sender: cannot create registry directory " +
                                        closed + "/" + nameFor(thirdUid)),
            1u)
      << ::testing::PrintToString(said);
}

TEST_F(UsersTest, DeadEntriesDoNotCountAndTheBoundIsSharedFairly) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to make files of other users");
  // The hoarder comes before the other user in uid order.
  const uid_t hoarder = thirdUid, other = otherUid;
  static_assert(thirdUid < otherUid);
  struct Case {
    const char* name;
    bool live;  // the hoarder's 300 entries are held by a live publisher
    size_t hoarderListed;
  };
  const Case cases[] = {{"300 dead entries", false, 0},
                        {"300 live entries", true, RegistryScanner::maxEntries - 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseUsers = root + "/case-" + std::to_string(&c - cases);
    makeDir(caseUsers, 0, 01777);
    ::setenv("KESTREL_NDI_REGISTRY_ROOT", caseUsers.c_str(), 1);
    const std::string hoard = caseUsers + "/" + nameFor(hoarder), theirs = caseUsers + "/" + nameFor(other);
    makeDir(hoard, hoarder, 0755);
    makeDir(theirs, other, 0755);
    std::vector<OwnedFd> held;
    for (int i = 0; i < 300; ++i) {
      OwnedFd fd = plantEntry(hoard, "hoard-" + std::to_string(i), hoarder, c.live);
      if (c.live) held.push_back(std::move(fd));
    }
    held.push_back(plantEntry(theirs, "theirs", other));
    SourceAdvert mine(sourceDisplayName("mine"), "", "tcp://127.0.0.1:2");

    // Three finders in one process, as three receivers would make them.
    const size_t before = openDescriptors();
    FinderHandle finders[3];
    for (FinderHandle& f : finders) {
      ASSERT_NE(f.handle, nullptr);
      ASSERT_GE(waitForList(
                    f.handle,
                    [&](auto& names) {
                      return contains(names, sourceDisplayName("theirs")) &&
                             countListed(names, sourceDisplayName("hoard-").substr(0, 8)) >= c.hoarderListed;
                    },
                    3000),
                0)
          << ::testing::PrintToString(listedNames(f.handle));
    }
    const size_t descriptors = openDescriptors() - before;
    EXPECT_LE(descriptors, 1u) << "descriptors held by three finders between scans";
    std::printf("[ figures  ] %s: three finders hold %zu descriptors between scans\n", c.name, descriptors);
    const std::vector<std::string> names = listedNames(finders[0].handle);
    EXPECT_EQ(names.front(), sourceDisplayName("mine")) << "this user's own first";
    EXPECT_TRUE(contains(names, sourceDisplayName("theirs")));
    size_t hoarded = 0;
    for (const std::string& n : names) hoarded += n.find("(hoard-") != std::string::npos;
    EXPECT_EQ(hoarded, c.hoarderListed);
    EXPECT_LE(names.size(), RegistryScanner::maxEntries);
    EXPECT_EQ(namesIn(hoard).size(), 300u) << "another user's entries, dead or not, are its own to remove";
  }
}

TEST_F(UsersTest, ARemovedEntryIsPublishedAgainWithinASecond) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Removes the source `display` published in `dir` of the root `u`.
    std::function<void(const std::string& u, const std::string& dir)> remove;
  };
  const Case cases[] = {
      {"its file removed", false,
       [](auto&, auto& dir) {
         for (const std::string& n : namesIn(dir)) ASSERT_EQ(::unlink((dir + "/" + n).c_str()), 0);
       }},
      {"its directory removed", false,
       [](auto&, auto& dir) { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }},
      {"its directory removed and its name then taken by another user", true,
       [](auto&, auto& dir) {
         ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
         makeDir(dir, otherUid, 0755);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      if (rootRequired()) ADD_FAILURE() << "needs root, and KESTREL_REQUIRE_ROOT=1";
      std::printf("skipped \"%s\": needs root to make a directory of another user\n", c.name);
      continue;
    }
    const std::string caseUsers = root + "/case-" + std::to_string(&c - cases);
    makeDir(caseUsers, 0, 01777);
    ::setenv("KESTREL_NDI_REGISTRY_ROOT", caseUsers.c_str(), 1);
    const std::string display = sourceDisplayName("kept");
    SourceAdvert advert(display, "", "tcp://127.0.0.1:3");
    ASSERT_EQ(scanOnce(), std::vector<std::string>{display});
    c.remove(caseUsers, caseUsers + "/" + nameFor(::geteuid()));
    const Clock::time_point removed = Clock::now();
    long back = -1;
    while (back < 0 && msSince(removed) < 3000) {
      if (scanOnce() == std::vector<std::string>{display}) back = msSince(removed);
      ::usleep(10000);
    }
    std::printf("[ figures  ] %s: listed again after %ld ms\n", c.name, back);
    EXPECT_GE(back, 0) << "never published again";
    EXPECT_LE(back, 1000) << "published again, but not within a second";
  }
}

TEST_F(UsersTest, RefreshCostIsBoundedHoweverManyNamesTheRootHolds) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to make a directory of another user");
  // On tmpfs where there is one: 100,000 directories come and go there in a
  // second, on a journalled disk in many.
  struct Scratch {
    std::string path;
    ~Scratch() {
      if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
  } scratch;
  char pattern[] = "/dev/shm/kestrel-disc-test-XXXXXX";
  scratch.path = ::mkdtemp(pattern) != nullptr ? pattern : "";
  const std::string big = scratch.path.empty() ? users : scratch.path;
  ASSERT_EQ(::chmod(big.c_str(), 01777), 0);
  ::setenv("KESTREL_NDI_REGISTRY_ROOT", big.c_str(), 1);
  // 100,000 names a user's directory would have, none owned by its uid.
  constexpr int planted = 100000;
  for (int i = 0; i < planted; ++i) {
    const std::string path = big + "/" + nameFor(uid_t(100000 + i));
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  }
  makeDir(big + "/" + nameFor(otherUid), otherUid, 0755);
  OwnedFd theirs = plantEntry(big + "/" + nameFor(otherUid), "theirs", otherUid);
  SourceAdvert mine(sourceDisplayName("mine"), "", "tcp://127.0.0.1:2");

  // The library's own finder, so that the root it reads is the one counted here.
  Finder f{Finder::Options{}};
  auto listed = [&] {
    uint32_t count = 0;
    const NDIlib_source_t* sources = f.currentSources(count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(sources[i].p_ndi_name);
    return names;
  };
  // This user's own shows at the first look, however long the root takes to read.
  EXPECT_TRUE(contains(listed(), sourceDisplayName("mine")));
  auto root = RegistryRoot::shared(big);
  const uint64_t firstSweeps = root->sweepsDone();
  // Descriptors this process holds of the root.
  auto rootDescriptors = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      n += std::filesystem::read_symlink(e.path(), error) == big;
    }
    return n;
  };
  // Every refresh reads a bounded share of the root until it has read it
  // all, holding no descriptor of it in between.
  auto refreshUntilSwept = [&](uint64_t sweepsBefore, long& slowestUs, uint64_t& mostNames) {
    slowestUs = 0;
    mostNames = 0;
    for (int i = 0; i < 1000 && root->sweepsDone() == sweepsBefore; ++i) {
      const uint64_t names = root->namesRead();
      const Clock::time_point start = Clock::now();
      listed();
      slowestUs = std::max<long>(
          slowestUs, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      mostNames = std::max(mostNames, root->namesRead() - names);
      ASSERT_EQ(rootDescriptors(), 0u) << "a descriptor of the root kept between refreshes";
    }
  };
  long slowestUs = 0;
  uint64_t mostNames = 0;
  refreshUntilSwept(firstSweeps, slowestUs, mostNames);
  EXPECT_LE(mostNames, RegistryRoot::sweepBudget);
  std::printf(
      "[ figures  ] first reading of a root of %d names: slowest refresh %ld us, at most %llu names\n",
      planted, slowestUs, static_cast<unsigned long long>(mostNames));
  EXPECT_TRUE(contains(listed(), sourceDisplayName("theirs")));

  // Idle: once a reading found the root as it began, the root is not read
  // again while it does not change.
  for (int i = 0; i < 1000; ++i) {
    const uint64_t names = root->namesRead();
    listed();
    if (root->namesRead() == names) break;
  }
  const uint64_t idleNames = root->namesRead();
  const double cpuBefore = threadCpuSeconds();
  EXPECT_FALSE(f.waitForChange(2000));
  const double idleCpu = threadCpuSeconds() - cpuBefore;
  EXPECT_EQ(root->namesRead(), idleNames);
  // A wait that polled would spend much of its 2 s on the processor; a
  // busy machine adds little to a thread's own CPU time.
  EXPECT_LT(idleCpu, 0.5) << "CPU seconds of a 2 s wait";
  std::printf("[ figures  ] idle 2 s wait for sources: %.3f s of CPU\n", idleCpu);

  // A change in the root: read again, again in bounded shares.
  std::ofstream(big + "/touched") << "x";
  const uint64_t sweeps = root->sweepsDone();
  refreshUntilSwept(sweeps, slowestUs, mostNames);
  EXPECT_GT(root->sweepsDone(), sweeps);
  EXPECT_LE(mostNames, RegistryRoot::sweepBudget);
  std::printf("[ figures  ] rereading after a change: slowest refresh %ld us, at most %llu names\n",
              slowestUs, static_cast<unsigned long long>(mostNames));
  EXPECT_TRUE(contains(listed(), sourceDisplayName("theirs")));
}

// A listener on the abstract socket `name`, run as `uid` in a child. Its
// pipe gets a byte when a peer that connected sends anything (a hello).
struct SocketSquatter {
  // Stays -1 if the pipe cannot be made and is also -1 if fork fails. The destructor signals only
  // a pid above zero, because kill with -1 would reach every process it may signal.
  pid_t pid = -1;
  OwnedFd connected;

  // Returns in the parent only. The child stays in its accept loop until the destructor kills it
  // or its 30 s alarm ends it, so it cannot be left behind for long if the test dies.
  SocketSquatter(uid_t uid, const std::string& name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    connected = OwnedFd(fds[0]);
    // After the fork the parent keeps the reading end and the child writes. The child changes its
    // group before its user, because setgid would be refused once root is given up.
    pid = ::fork();
    if (pid != 0) {
      ::close(fds[1]);
      return;
    }
    // The child: only system calls from here on.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // The socket is made after the change of user, because the kernel shows a connecting peer the
    // credentials the listener had when it called listen.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a NUL, left in byte 0 by the zeroed address. The length passed
    // to bind counts that byte and the name alone, since trailing zeros would become part of the
    // name. The name must fit in the 107 bytes that remain.
    name.copy(address.sun_path + 1, name.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address),
               socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(s, 8) != 0)
      ::_exit(3);
    ::alarm(30);
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      char byte;
      // A peer that connects and closes without sending gives a read of 0 and is not reported. The
      // receiver may therefore look at who is listening, as long as it says nothing.
      if (c >= 0 && ::read(c, &byte, 1) == 1 && ::write(fds[1], "h", 1) != 1) ::_exit(4);
      if (c >= 0) ::close(c);
    }
  }
  ~SocketSquatter() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool heardFromAPeer(int timeoutMs) const {
    // poll does not take the byte out of the pipe, so asking again gives the same answer.
    pollfd p{connected.get(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }
};

TEST_F(UsersTest, SameHostPathIsTakenOnlyToThePublishingUser) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run a listener as another user");
  struct Case {
    const char* name;
    uid_t listener;  // who listens on the socket name the source's entry gives
    bool speaks;     // the receiver says its hello there
  };
  const Case cases[] = {{"the publisher's own socket", ::geteuid(), true},
                        {"another user's socket under that name", otherUid, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(&c - cases);
    const std::string socketName = "kestrel-test-squat-" + tag, name = "squatted-" + tag;
    SocketSquatter squatter(c.listener, socketName);
    ASSERT_GT(squatter.pid, 0);
    // This user's own entry, as a sender that has just gone would have left
    // it listed: the publisher is this user, whoever holds the name now.
    const std::string own = users + "/" + nameFor(::geteuid());
    makeDir(own, ::geteuid(), 0755);
    OwnedFd entry = plantEntry(own, name, ::geteuid(), true, 0, "local:" + socketName);
    const std::string display = sourceDisplayName(name.c_str());
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = display.c_str();
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(squatter.heardFromAPeer(3000), c.speaks);
    NDIlib_recv_destroy(receiver);
    entry = OwnedFd();
    std::filesystem::remove_all(own);
  }
}
