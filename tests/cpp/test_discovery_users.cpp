// Sources of every local user: each publishes in a directory of its own under
// a shared root, and finders of every user list them all, trusting only what
// the owner of a directory could have made.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "RootSkip.h"
#include "UsersTest.h"

using kestrel::ndi::SourceAdvert;

using namespace users;

TEST(RegistryDirectoryNames, OnlyTheNamesThisLibraryWritesForAUid) {
  struct Case {
    const char* name;
    bool accepted;
    uid_t uid;
  };
  const Case cases[] = {
      {"kestrel-ndi-1000", true, 1000},
      {"kestrel-ndi-0", true, 0},
      {"kestrel-ndi-4294967294", true, 4294967294u},
      {"kestrel-ndi-4294967295", false, 0},  // (uid_t)-1 is no user
      {"kestrel-ndi-9999999999", false, 0},
      {"kestrel-ndi-12345678901", false, 0},
      {"kestrel-ndi-000000001000", false, 0},
      {"kestrel-ndi-01000", false, 0},
      {"kestrel-ndi-", false, 0},
      {"kestrel-ndi-+1", false, 0},
      {"kestrel-ndi--1", false, 0},
      {"kestrel-ndi-12a", false, 0},
      {"kestrel-ndi-1000 ", false, 0},
      {"Kestrel-ndi-1000", false, 0},
      {"kestrel-ndi1000", false, 0},
      // Where a user publishes when its plain name is taken.
      {"kestrel-ndi-1000.0123456789abcdef", true, 1000},
      {"kestrel-ndi-1000.0123456789ABCDEF", false, 0},
      {"kestrel-ndi-1000.0123456789abcde", false, 0},
      {"kestrel-ndi-1000.0123456789abcdef0", false, 0},
      {"kestrel-ndi-1000.", false, 0},
      {"kestrel-ndi-1000.0123456789abcdef.", false, 0},
      {"kestrel-ndi-.0123456789abcdef", false, 0},
      {"kestrel-ndi-01000.0123456789abcdef", false, 0},
      {"kestrel-ndi-4294967295.0123456789abcdef", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uid_t uid = 12345;
    EXPECT_EQ(RegistryDirectory::parseName(c.name, uid), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

TEST_F(UsersTest, PublishedForEveryoneToReadWhateverTheUmask) {
  const mode_t old = ::umask(077);
  {
    SourceAdvert advert(sourceDisplayName("cam"), "", "tcp://127.0.0.1:1");
    const std::string mine = users + "/" + nameFor(::geteuid());
    EXPECT_EQ(modeOf(mine), 0755u);
    const std::vector<std::string> entries = namesIn(mine);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(modeOf(mine + "/" + entries[0]), 0644u);
  }
  ::umask(old);
}

TEST_F(UsersTest, AnotherUsersSourceShowsAndLeaves) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run a child as another user");
  NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(f, nullptr);
  const std::string name = sourceDisplayName("other");
  auto listed = [&](auto& names) { return contains(names, name); };
  auto absent = [&](auto& names) { return !contains(names, name); };
  const std::vector<std::string> publish = {KESTREL_ADVERTISE_PATH, "publish", hex("other")};
  const std::string theirs = users + "/" + nameFor(otherUid);
  {
    DiscoveryChild child(publish, childEnv(), otherUid);
    ASSERT_EQ(child.readLine(5000), "ready");
    EXPECT_GE(waitForList(f, listed, 1000), 0) << "not listed within 1 s";
    EXPECT_EQ(modeOf(theirs), 0755u);
    child.writeLine("withdraw 0");
    ASSERT_EQ(child.readLine(2000), "withdrawn 0");
    EXPECT_GE(waitForList(f, absent, 2000), 0) << "still listed 2 s after its withdrawal";
  }
  {
    DiscoveryChild child(publish, childEnv(), otherUid);
    ASSERT_EQ(child.readLine(5000), "ready");
    EXPECT_GE(waitForList(f, listed, 1000), 0) << "not listed within 1 s";
    child.kill(SIGKILL);
    ASSERT_TRUE(child.waitExit(2000));
    EXPECT_GE(waitForList(f, absent, 5000), 0) << "still listed 5 s after its publisher died";
  }
  // The dead entry is its owner's to clean, not ours.
  EXPECT_EQ(namesIn(theirs).size(), 1u);
  NDIlib_find_destroy(f);
}

TEST_F(UsersTest, ThisUsersSourceShowsToAnotherUser) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run a child as another user");
  auto advert = std::make_unique<SourceAdvert>(sourceDisplayName("mine"), "", "tcp://127.0.0.1:7");
  DiscoveryChild child({KESTREL_ADVERTISE_PATH, "find", "--timeout-ms", "10000", hex("mine")}, childEnv(),
                       otherUid);
  // The child needs a moment to start; once it runs, its finder lists at once.
  EXPECT_EQ(child.readLine(3000), "found tcp://127.0.0.1:7");
  advert.reset();
  EXPECT_EQ(child.readLine(2000), "gone");
  int status = -1;
  ASSERT_TRUE(child.waitExit(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(UsersTest, PlantedDirectoriesAndEntriesAreIgnored) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to make files of other users");
  struct Case {
    const char* name;
    // Plants a source called "planted" under `users`, holding its locks in `held`.
    std::function<void(const std::string& users, const std::string& outside, std::vector<OwnedFd>& held)>
        plant;
    bool listed;
  };
  const std::string theirs = nameFor(otherUid);
  const Case cases[] = {
      {"a directory as its owner makes it (the control)",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid));
       },
       true},
      {"many directories of the wrong owner do not crowd out a real one",
       [&](auto& u, auto&, auto& held) {
         for (uid_t uid = 1000; uid < 1100; ++uid) makeDir(u + "/" + nameFor(uid), otherUid, 0755);
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid));
       },
       true},
      {"directory owned by a uid other than its name",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + nameFor(1234), otherUid, 0755);
         held.push_back(plantEntry(u + "/" + nameFor(1234), "planted", otherUid));
       },
       false},
      {"directory others may write to",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0757);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid));
       },
       false},
      {"directory its group may write to",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0775);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid));
       },
       false},
      {"name longer than a uid can be",
       [&](auto& u, auto&, auto& held) {
         std::string name = "kestrel-ndi-0000000" + std::to_string(otherUid);
         makeDir(u + "/" + name, otherUid, 0755);
         held.push_back(plantEntry(u + "/" + name, "planted", otherUid));
       },
       false},
      {"symlink in the directory's place, to a real registry",
       [&](auto& u, auto& outside, auto& held) {
         makeDir(outside, otherUid, 0755);
         held.push_back(plantEntry(outside, "planted", otherUid));
         std::string link = u + "/" + theirs;
         ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
         ASSERT_EQ(::lchown(link.c_str(), otherUid, otherUid), 0);
       },
       false},
      {"entry owned by another uid than the directory",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid - 1));
       },
       false},
      {"symlink entry, to a valid entry elsewhere",
       [&](auto& u, auto& outside, auto& held) {
         makeDir(outside, otherUid, 0755);
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(plantEntry(outside, "planted", otherUid));
         for (const std::string& entry : namesIn(outside)) {
           std::string target = outside + "/" + entry, link = u + "/" + theirs + "/" + entry;
           ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
           ASSERT_EQ(::lchown(link.c_str(), otherUid, otherUid), 0);
         }
       },
       false},
      {"oversized entry",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(
             plantEntry(u + "/" + theirs, "planted", otherUid, true, DiscoveryMessage::maxEntryBytes + 1));
       },
       false},
      {"entry of a dead publisher",
       [&](auto& u, auto&, auto& held) {
         makeDir(u + "/" + theirs, otherUid, 0755);
         held.push_back(plantEntry(u + "/" + theirs, "planted", otherUid, false));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caseRoot = root + "/case-" + std::to_string(&c - cases);
    const std::string caseUsers = caseRoot + "/users", outside = caseRoot + "/outside";
    ASSERT_EQ(::mkdir(caseRoot.c_str(), 0755), 0);
    makeDir(caseUsers, 0, 01777);
    ::setenv("KESTREL_NDI_REGISTRY_ROOT", caseUsers.c_str(), 1);
    std::vector<OwnedFd> held;
    c.plant(caseUsers, outside, held);
    std::vector<std::string> planted;
    for (const auto& e : std::filesystem::recursive_directory_iterator(caseUsers))
      planted.push_back(e.path().string());
    // A real source of this user beside it shows that the scan did look.
    SourceAdvert real(sourceDisplayName("real"), "", "tcp://127.0.0.1:2");
    std::vector<std::string> expected = {sourceDisplayName("real")};
    if (c.listed) expected.push_back(sourceDisplayName("planted"));
    EXPECT_EQ(scanOnce(), expected);
    // Nothing of another user is removed, dead or odd.
    for (const std::string& path : planted) EXPECT_TRUE(exists(path)) << path;
  }
}
