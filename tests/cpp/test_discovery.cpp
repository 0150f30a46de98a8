// Discovery on this host: sources published by other processes, as finders
// see them through the C operations.
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "Library.h"

using kestrel::ndi::SourceAdvert;
using kestrel::ndi::sourceDisplayName;

namespace {

// Owns one finder for a scope, so that it is destroyed even where a failed ASSERT leaves the test
// early. Null groups stand for the default groups, and the other settings keep their defaults.
struct FinderHandle {
  explicit FinderHandle(const char* groups = nullptr) {
    NDIlib_find_create_t settings;
    settings.p_groups = groups;
    finder = NDIlib_find_create_v2(&settings);
  }
  ~FinderHandle() { NDIlib_find_destroy(finder); }
  NDIlib_find_instance_t finder;
};

// Builds the child's command line, options before names. The names come in as hex because a
// process argument cannot hold a NUL byte, which one of the names below contains. An empty url
// leaves `--url` out altogether.
std::vector<std::string> publishArgs(const std::vector<std::string>& hexNames, const std::string& url = "",
                                     bool cOps = false) {
  std::vector<std::string> argv = {KESTREL_ADVERTISE_PATH, "publish"};
  if (!url.empty()) argv.insert(argv.end(), {"--url", url});
  if (cOps) argv.push_back("--c-ops");
  argv.insert(argv.end(), hexNames.begin(), hexNames.end());
  return argv;
}

}  // namespace

TEST_F(DiscoveryTest, SourceOfAnotherProcessAppearsAndLeaves) {
  struct Case {
    const char* name;
    bool cOps;  // published by NDIlib_send_create, withdrawn by NDIlib_send_destroy
    bool kill;  // SIGKILL the publisher instead of withdrawing
    // Counted from the acknowledged withdrawal or from the kill. The killed cases get 5 s instead
    // of 2 s.
    int goneWithinMs;
  };
  const Case cases[] = {{"advert withdrawn", false, false, 2000},
                        {"advert's process killed", false, true, 5000},
                        {"sender destroyed", true, false, 2000},
                        {"sender's process killed", true, true, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the child starts, so the source has to turn up in a finder that is already
    // running, not just in the first look of a new one.
    FinderHandle f;
    ASSERT_NE(f.finder, nullptr);
    const std::string name = sourceDisplayName("cam");
    DiscoveryChild child(publishArgs({hex("cam")}, "tcp://127.0.0.1:4242", c.cOps));
    // Waiting for "ready" keeps the child's start-up time out of the 1 s limit that follows.
    ASSERT_EQ(child.readLine(5000), "ready");
    EXPECT_GE(waitForList(
                  f.finder, [&](auto& names) { return contains(names, name); }, 1000),
              0)
        << "not listed within 1 s";
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(f.finder, &count);
    ASSERT_EQ(count, 1u);
    // A sender's port is not known here, so its address is checked by prefix: `rfind(prefix, 0) ==
    // 0` holds just when the string starts with the prefix. An advert has to list exactly the
    // address it was given.
    if (c.cOps)
      EXPECT_EQ(std::string(sources[0].p_url_address).rfind("tcp://127.0.0.1:", 0), 0u)
          << sources[0].p_url_address;
    else
      EXPECT_STREQ(sources[0].p_url_address, "tcp://127.0.0.1:4242");

    if (c.kill) {
      // SIGKILL cannot be caught, so the publisher runs no cleanup of its own; the source has to
      // leave the list without its help.
      child.kill(SIGKILL);
    } else {
      child.writeLine("withdraw 0");
      // The reply shows that the withdrawal has been carried out, so the time limit below measures
      // the finder and not the child.
      ASSERT_EQ(child.readLine(5000), "withdrawn 0");
    }
    EXPECT_GE(waitForList(
                  f.finder, [&](auto& names) { return names.empty(); }, c.goneWithinMs),
              0)
        << "still listed after " << c.goneWithinMs << " ms";
  }
}

TEST_F(DiscoveryTest, NamesAreListedByteForByteUpToTheFirstNul) {
  struct Case {
    const char* name;
    std::string senderName;
    std::string listedName;
  };
  // The length 10 in the NUL case counts "front", the NUL and "back". Without it std::string would
  // stop at the NUL, and the child would be given plain "front". In the invalid case, \xc3 opens a
  // two-byte sequence that "(" cannot complete.
  const Case cases[] = {
      {"plain", "Studio Cam 1", "Studio Cam 1"},
      {"utf8", "K\xc3\xa4mera", "K\xc3\xa4mera"},
      {"invalid utf8 kept", "bad\xff\xfe\xc3(", "bad\xff\xfe\xc3("},
      {"cut at nul", std::string("front\0back", 10), "front"},
      {"parentheses and newline", "a (b)\nc", "a (b)\nc"},
  };
  std::vector<std::string> hexNames;
  for (const Case& c : cases) hexNames.push_back(hex(c.senderName));
  FinderHandle f;
  DiscoveryChild child(publishArgs(hexNames));
  ASSERT_EQ(child.readLine(5000), "ready");
  // Five sources may appear over several refreshes, so the test waits for the full count before it
  // compares the names. ASSERT stops here if some are missing.
  ASSERT_GE(waitForList(f.finder, [&](auto& names) { return names.size() == std::size(cases); }, 2000), 0);
  std::vector<std::string> names = listedNames(f.finder);
  for (const Case& c : cases) EXPECT_TRUE(contains(names, sourceDisplayName(c.listedName.c_str()))) << c.name;
}

TEST_F(DiscoveryTest, DisplayNameIsHostAndNameInParentheses) {
  char host[256] = {};
  // The last byte is held back from gethostname and stays zero, so the host name is terminated
  // even if it was cut to fit.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(sourceDisplayName("cam"), std::string(host) + " (cam)");
  EXPECT_EQ(sourceDisplayName(""), std::string(host) + " ()");
}

TEST_F(DiscoveryTest, SameNameFromTwoProcessesIsListedTwice) {
  FinderHandle f;
  DiscoveryChild first(publishArgs({hex("twin")}, "tcp://127.0.0.1:1001"));
  DiscoveryChild second(publishArgs({hex("twin")}, "tcp://127.0.0.1:1002"));
  ASSERT_EQ(first.readLine(5000), "ready");
  ASSERT_EQ(second.readLine(5000), "ready");
  ASSERT_GE(waitForList(f.finder, [](auto& names) { return names.size() == 2; }, 2000), 0);
  uint32_t count = 0;
  const NDIlib_source_t* sources = NDIlib_find_get_current_sources(f.finder, &count);
  ASSERT_EQ(count, 2u);
  // The two children race to publish, so either may be listed first. The test therefore compares
  // the records with each other and expects no particular address in either place.
  EXPECT_STREQ(sources[0].p_ndi_name, sources[1].p_ndi_name);
  EXPECT_STRNE(sources[0].p_url_address, sources[1].p_url_address);
}

TEST_F(DiscoveryTest, FinderSeesTheGroupsItNames) {
  struct Case {
    const char* name;
    const char* senderGroups;  // as given to the advert; "" is the default
    const char* finderGroups;  // null: the default
    bool visible;
  };
  // Lists are matched entry by entry, ignoring case and the space after a comma: "a,b" and "c, B"
  // meet in b, while "a,b" and "c,d" share nothing.
  const Case cases[] = {
      {"defaults meet", "", nullptr, true},
      {"explicit public", "public", nullptr, true},
      {"case ignored", "Public", "PUBLIC", true},
      {"private hidden by default", "studio", nullptr, false},
      {"private to its group", "studio", "studio", true},
      {"one of a list", "studio, public", "public", true},
      {"lists meet in one", "a,b", "c, B", true},
      {"lists apart", "a,b", "c,d", false},
      {"default hidden from other group", "", "studio", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The finder takes null for the default groups and the advert takes "", hence the conversion.
    // The marker is published before the probe; without it, a hidden probe could not be told from
    // one that has not been listed yet.
    SourceAdvert marker(sourceDisplayName("marker"), c.finderGroups ? c.finderGroups : "",
                        "tcp://127.0.0.1:1");
    SourceAdvert advert(sourceDisplayName("probe"), c.senderGroups, "tcp://127.0.0.1:2");
    FinderHandle f(c.finderGroups);
    // The marker is in the finder's own groups: once it shows, the probe
    // would have shown too.
    ASSERT_GE(waitForList(f.finder, [](auto& names) { return !names.empty(); }, 2000), 0);
    EXPECT_EQ(contains(listedNames(f.finder), sourceDisplayName("probe")), c.visible);
  }
}

TEST_F(DiscoveryTest, ListKeepsTheOrderOfAppearance) {
  FinderHandle f;
  // Waits until the whole list equals the expected one, order included, so an extra, missing or
  // misplaced source fails alike.
  auto expectList = [&](const std::vector<std::string>& senderNames) {
    std::vector<std::string> want;
    for (const std::string& n : senderNames) want.push_back(sourceDisplayName(n.c_str()));
    EXPECT_GE(waitForList(
                  f.finder, [&](auto& names) { return names == want; }, 2000),
              0)
        << "expected " << ::testing::PrintToString(want) << ", listed "
        << ::testing::PrintToString(listedNames(f.finder));
  };
  // "b" goes first on purpose: a list sorted by name would give a, b and fail the second check.
  auto b = std::make_unique<SourceAdvert>(sourceDisplayName("b"), "", "tcp://127.0.0.1:1");
  expectList({"b"});
  auto a = std::make_unique<SourceAdvert>(sourceDisplayName("a"), "", "tcp://127.0.0.1:2");
  expectList({"b", "a"});
  // Published between two looks: still in the order of publication.
  auto d = std::make_unique<SourceAdvert>(sourceDisplayName("d"), "", "tcp://127.0.0.1:3");
  auto c = std::make_unique<SourceAdvert>(sourceDisplayName("c"), "", "tcp://127.0.0.1:4");
  expectList({"b", "a", "d", "c"});
  a.reset();
  expectList({"b", "d", "c"});
  // The same name under a new advert goes to the end and does not get its old place back: b, d, c,
  // a.
  a = std::make_unique<SourceAdvert>(sourceDisplayName("a"), "", "tcp://127.0.0.1:5");
  expectList({"b", "d", "c", "a"});
}

TEST_F(DiscoveryTest, WaitReturnsTrueOnChangeAndFalseAtTimeout) {
  using Clock = std::chrono::steady_clock;
  FinderHandle f;
  auto timedWait = [&](uint32_t timeoutMs, long& elapsedMs) {
    Clock::time_point start = Clock::now();
    bool changed = NDIlib_find_wait_for_sources(f.finder, timeoutMs);
    elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return changed;
  };
  long elapsed = 0;
  EXPECT_FALSE(timedWait(300, elapsed)) << "nothing published yet";
  // The lower bound catches a wait that returns false at once instead of using its timeout.
  EXPECT_GE(elapsed, 300);

  std::unique_ptr<SourceAdvert> advert;
  // The 200 ms delay lets the main thread enter its wait first, so the change has to wake a
  // waiting finder.
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    advert = std::make_unique<SourceAdvert>(sourceDisplayName("late"), "", "tcp://127.0.0.1:1");
  });
  // The 10 s timeout lies well above the 5 s limit below, so a wake-up by the change can be told
  // from a wait that ran to its end.
  EXPECT_TRUE(timedWait(10000, elapsed));
  EXPECT_LT(elapsed, 5000) << "returned at the timeout, not at the change";
  // The thread writes `advert`; joining it orders that write before this thread resets the pointer
  // further down.
  publisher.join();

  EXPECT_TRUE(timedWait(0, elapsed)) << "still changed: nothing was fetched yet";
  // Waiting does not use up the change, but fetching does. This fetch is what makes the next wait
  // return false.
  ASSERT_EQ(listedNames(f.finder).size(), 1u);
  EXPECT_FALSE(timedWait(300, elapsed)) << "no change since the last fetch";

  // Gone and back under a new advert: a different source, so a change.
  advert.reset();
  // Name, groups and address are the same as before, so a finder that compared just those would
  // miss this change.
  advert = std::make_unique<SourceAdvert>(sourceDisplayName("late"), "", "tcp://127.0.0.1:1");
  EXPECT_TRUE(timedWait(3000, elapsed));
}

TEST_F(DiscoveryTest, RecordsStayValidUntilTheNextFetch) {
  FinderHandle f;
  auto first = std::make_unique<SourceAdvert>(sourceDisplayName("first"), "", "tcp://127.0.0.1:1");
  ASSERT_GE(waitForList(f.finder, [](auto& names) { return names.size() == 1; }, 2000), 0);
  uint32_t count = 0;
  const NDIlib_source_t* sources = NDIlib_find_get_current_sources(f.finder, &count);
  ASSERT_EQ(count, 1u);
  // Plain pointers into the finder's records, not copies. No fetch may come between here and the
  // checks at the end, since the next fetch ends the records' validity.
  const char* name = sources[0].p_ndi_name;
  const char* url = sources[0].p_url_address;

  // The finder refreshes its list inside wait; the records handed out stay.
  first.reset();
  SourceAdvert second(sourceDisplayName("second"), "", "tcp://127.0.0.1:2");
  ASSERT_TRUE(NDIlib_find_wait_for_sources(f.finder, 3000));
  EXPECT_EQ(std::string(name), sourceDisplayName("first"));
  EXPECT_EQ(std::string(url), "tcp://127.0.0.1:1");
}

TEST_F(DiscoveryTest, NullHandlesAndSettingsAreHarmless) {
  // Starts at 7 so that the check for 0 proves the call wrote the count even though the handle is
  // null.
  uint32_t count = 7;
  EXPECT_EQ(NDIlib_find_get_current_sources(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(NDIlib_find_wait_for_sources(nullptr, 10));
  NDIlib_find_destroy(nullptr);
  NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(NDIlib_find_get_current_sources(f, nullptr), nullptr);
  NDIlib_find_destroy(f);
}

TEST_F(DiscoveryTest, ResolveFindsTheUrlByNameInAnyGroup) {
  SourceAdvert advert(sourceDisplayName("hidden"), "studio", "tcp://127.0.0.1:77");
  std::string url;
  kestrel::ndi::PeerIdentity publisher;
  // The lookup names no group, yet finds a source published in "studio" alone. The advert lives in
  // this process, so its publisher must be a local user with this process's effective uid.
  ASSERT_TRUE(kestrel::ndi::SourceLookup().resolve(sourceDisplayName("hidden"), 2000, url, publisher));
  EXPECT_EQ(url, "tcp://127.0.0.1:77");
  EXPECT_EQ(publisher.where, kestrel::ndi::PeerIdentity::Where::localUser);
  EXPECT_EQ(publisher.id, ::geteuid());
  url.clear();
  EXPECT_FALSE(kestrel::ndi::SourceLookup().resolve(sourceDisplayName("absent"), 200, url, publisher));
}

TEST(Library, InitializeAndDestroyAreCounted) {
  using kestrel::ndi::Library;
  const uint32_t before = Library::users();
  Library::destroy();  // may run without a user: never below zero
  // Empties the count whatever earlier tests left in it. With 2 users before, the call above
  // leaves 1, and three more reach 0 and then stay there. The count is unsigned, so going below
  // zero would show as a huge number.
  for (uint32_t i = 0; i < before + 1; ++i) Library::destroy();
  EXPECT_EQ(Library::users(), 0u);
  EXPECT_TRUE(Library::initialize());
  EXPECT_TRUE(Library::initialize());
  Library::destroy();
  EXPECT_EQ(Library::users(), 1u);
  Library::destroy();
  // One destroy more than there were initializes; the count has to stay at 0.
  Library::destroy();
  EXPECT_EQ(Library::users(), 0u);
}

TEST_F(DiscoveryTest, FindersWorkWhateverTheCount) {
  // The count gates nothing: after the last destroy, and with one too many,
  // existing and new finders keep working.
  NDIlib_destroy();
  ASSERT_TRUE(NDIlib_initialize());
  // Made while the library is initialized; `after` is made once two destroys have followed that
  // one initialize. Both must then list the same new advert.
  NDIlib_find_instance_t before = NDIlib_find_create_v2(nullptr);
  NDIlib_destroy();
  NDIlib_destroy();
  NDIlib_find_instance_t after = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  SourceAdvert advert(sourceDisplayName("cam"), "", "tcp://127.0.0.1:1");
  for (NDIlib_find_instance_t f : {before, after})
    EXPECT_GE(waitForList(f, [](auto& names) { return names.size() == 1; }, 2000), 0);
  NDIlib_find_destroy(before);
  NDIlib_find_destroy(after);
}

TEST_F(DiscoveryTest, OneFinderWaitedOnAndFetchedFromTwoThreads) {
  // The receiver's pattern across threads: one thread waits, another fetches,
  // while sources come and go. A race here shows under ThreadSanitizer.
  FinderHandle f;
  // Atomic because this thread sets it while the waiter reads it. The waiter's 20 ms timeout
  // bounds how long it takes to notice.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done) NDIlib_find_wait_for_sources(f.finder, 20);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::unique_ptr<SourceAdvert> advert;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // Flips the source every fifth round: published at i = 0, gone at 5, back at 10. With 10 ms of
    // sleep a round, each state lasts about 50 ms.
    if (i % 5 == 0)
      advert = advert ? nullptr
                      : std::make_unique<SourceAdvert>(sourceDisplayName("flicker"), "", "tcp://127.0.0.1:1");
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(f.finder, &count);
    // The list may be empty or hold the one source, so just the names present are checked. EXPECT
    // rather than ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the process.
    for (uint32_t k = 0; k < count; ++k)
      EXPECT_EQ(std::string(sources[k].p_ndi_name), sourceDisplayName("flicker"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  // The waiter uses the finder until it is joined, so the join has to come before `f` goes out of
  // scope.
  waiter.join();
}

TEST_F(DiscoveryTest, FinderWithoutLocalSourcesListsNoneOfThisHost) {
  SourceAdvert advert(sourceDisplayName("local"), "", "tcp://127.0.0.1:1");
  NDIlib_find_create_t settings;
  settings.show_local_sources = false;
  NDIlib_find_instance_t hiding = NDIlib_find_create_v2(&settings);
  // The control: once this finder lists the advert, the empty list of `hiding` cannot be put down
  // to looking too early.
  FinderHandle showing;
  ASSERT_NE(hiding, nullptr);
  ASSERT_GE(waitForList(showing.finder, [](auto& names) { return names.size() == 1; }, 2000), 0);
  // A hidden source must not count as a change either, so the wait has to run out.
  EXPECT_FALSE(NDIlib_find_wait_for_sources(hiding, 300));
  EXPECT_TRUE(listedNames(hiding).empty());
  NDIlib_find_destroy(hiding);
}
