// The registry directory against what another program (or another user)
// might leave in it or in its place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "Discovery.h"
#include "DiscoveryMessage.h"
#include "DiscoveryTest.h"
#include "RegistryDirectory.h"
#include "RegistryEntry.h"
#include "RegistryScanner.h"

using namespace kestrel::ndi::discovery;
using kestrel::ndi::SourceAdvert;
using kestrel::ndi::sourceDisplayName;

namespace {

// The random id gives each record its own entry file name, since the file name is derived from the
// id.
SourceRecord recordNamed(const std::string& name) {
  SourceRecord r;
  r.id = randomId();
  r.displayName = sourceDisplayName(name.c_str());
  r.url = "tcp://127.0.0.1:1";
  return r;
}

std::vector<uint8_t> entryBytes(const SourceRecord& r) {
  DiscoveryMessage m;
  m.kind = DiscoveryMessage::Kind::entry;
  m.records = {r};
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(m.encode(bytes));
  return bytes;
}

// No lock is taken on the file, and that is what makes a planted entry look like one whose
// publisher has died. The stream closes on return, so the bytes are written out before a scan
// reads them.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the link itself, so a planted symlink counts as present whatever has become of
// its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Each case plants one odd entry next to a live source, scans once, and checks both what is listed
// and whether the odd entry is still on disk.
TEST_F(DiscoveryTest, PlantedEntriesAreNeverListed) {
  struct Case {
    const char* name;
    // Plants a file for a record named "planted"; returns the path it made.
    std::function<std::string(const std::string& dir, const SourceRecord& r)> plant;
    bool removed;  // a dead entry is cleaned away; other oddities are left alone
  };
  // The cases marked as removed are regular files of ordinary size without a lock: valid,
  // unreadable as a message, or named after a different id. A symlink, a directory and a file 100
  // bytes over the entry limit are skipped and stay where they are.
  const Case cases[] = {
      {"unlocked entry of a dead publisher",
       [](auto& dir, auto& r) {
         std::string p = dir + "/" + RegistryEntry::fileName(r.id);
         writeFile(p, entryBytes(r));
         return p;
       },
       true},
      {"garbage, unlocked",
       [](auto& dir, auto& r) {
         std::string p = dir + "/" + RegistryEntry::fileName(r.id);
         writeFile(p, {'n', 'o', 'p', 'e'});
         return p;
       },
       true},
      {"symlink to a valid entry elsewhere",
       [this](auto& dir, auto& r) {
         std::string target = root + "/outside.src";
         writeFile(target, entryBytes(r));
         std::string p = dir + "/" + RegistryEntry::fileName(r.id);
         EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
         return p;
       },
       false},
      {"entry under another id's name",
       [](auto& dir, auto& r) {
         std::string p = dir + "/" + RegistryEntry::fileName(randomId());
         writeFile(p, entryBytes(r));
         return p;
       },
       true},
      {"oversized file",
       [](auto& dir, auto& r) {
         std::string p = dir + "/" + RegistryEntry::fileName(r.id);
         std::vector<uint8_t> bytes = entryBytes(r);
         bytes.resize(DiscoveryMessage::maxEntryBytes + 100);
         writeFile(p, bytes);
         return p;
       },
       false},
      {"a directory under an entry name",
       [](auto& dir, auto& r) {
         std::string p = dir + "/" + RegistryEntry::fileName(r.id);
         EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
         return p;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to come before the plant, which writes straight into the registry path and needs
    // the directory to exist.
    auto dir = std::make_shared<RegistryDirectory>(registry);
    std::string planted = c.plant(registry, recordNamed("planted"));
    // A real source beside it shows that the finder did look.
    SourceAdvert real(sourceDisplayName("real"), "", "tcp://127.0.0.1:2");
    RegistryScanner scanner(registry, ::geteuid());
    scanner.scan();
    std::vector<std::string> seen;
    scanner.forEachLive([&](const SourceRecord& r) { seen.push_back(r.displayName); });
    // Comparing the whole list proves two things at once: the planted name is absent and the live
    // source appears exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{sourceDisplayName("real")});
    EXPECT_EQ(exists(planted), !c.removed);
    // Entries that the scanner leaves alone must go before the next case. The recursive form also
    // takes the planted directory, removes a symlink without touching its target, and succeeds
    // when the scanner has already deleted the file.
    std::string clean = "rm -rf '" + planted + "'";
    ASSERT_EQ(std::system(clean.c_str()), 0);
  }
}

// Permission bits are only ever taken away: 0777 loses the write bits of group and others and
// becomes 0755, while 0700 and 0750 stay as they are. A symlink is refused even when it leads to a
// private directory of the same user.
TEST_F(DiscoveryTest, RegistryDirectoryMustBeOursAndClosedToWrites) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    bool accepted;
    // Not looked at when the path is refused; those cases hold 0.
    mode_t modeAfter;
  };
  const bool isRoot = ::geteuid() == 0;
  const Case cases[] = {
      {"created when missing", [](auto&) {}, true, 0755},
      {"ours but open to writes: closed",
       [](auto& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);  // past the umask
       },
       true, 0755},
      {"ours and private: never widened", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true,
       0700},
      {"ours, readable by the group only: kept",
       [](auto& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0750), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0750), 0);
       },
       true, 0750},
      {"symlink to a directory of ours",
       [this](auto& p) {
         std::string real = this->root + "/real";
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0);
       },
       false, 0},
      {"a file in its place", [](auto& p) { writeFile(p, {'x'}); }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the position in the array (the third case gets dir-2), so the loop has
    // to take its cases by reference; the address of a copy would give a meaningless number.
    std::string path = this->root + "/dir-" + std::to_string(&c - cases);
    // An ASSERT that fails inside the lambda leaves only the lambda. The failure is recorded, but
    // the checks below still run.
    c.prepare(path);
    if (c.accepted) {
      EXPECT_NO_THROW(RegistryDirectory{path});
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      // The mask drops the file type and keeps the setuid, setgid and sticky bits, so these have
      // to be clear as well.
      EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
    } else {
      // The braces matter: with parentheses this statement would declare a variable named path
      // instead of building a directory object from it.
      EXPECT_THROW(RegistryDirectory{path}, std::system_error);
    }
  }
  // Giving a directory to another user takes root. Its mode of 0700 is acceptable by itself, so
  // the owner is the only reason for the refusal.
  if (isRoot) {
    std::string foreign = this->root + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(RegistryDirectory{foreign}, std::system_error) << "owned by another user";
  }
}

// The link leads to a private directory of the same user, so the link alone causes the failure.
// The publisher reports it by an exception, the finder's C interface by a null instance.
TEST_F(DiscoveryTest, UnsafeRegistryFailsPublicationAndFinders) {
  std::string real = root + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), registry.c_str()), 0);
  EXPECT_THROW(SourceAdvert(sourceDisplayName("cam"), "", "tcp://127.0.0.1:1"), std::system_error);
  EXPECT_EQ(NDIlib_find_create_v2(nullptr), nullptr);
}

TEST_F(DiscoveryTest, OverlongNameIsNotPublished) {
  std::string name(DiscoveryMessage::maxNameBytes + 1, 'n');
  EXPECT_THROW(SourceAdvert(name, "", "tcp://127.0.0.1:1"), std::invalid_argument);
  // A name of exactly the limit is accepted; if the constructor threw here, the uncaught exception
  // would fail the test.
  SourceAdvert longest(std::string(DiscoveryMessage::maxNameBytes, 'n'), "", "tcp://127.0.0.1:1");
}

// One finder lives through the whole test. After the removal, the same path names a new directory,
// so a finder that kept to the one it first opened would never see the second source.
TEST_F(DiscoveryTest, FinderFollowsARegistryRemovedAndMadeAgain) {
  NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(f, nullptr);
  {
    // The inner scope ends this source before the directory is removed, so only the second one is
    // live afterwards.
    SourceAdvert before(sourceDisplayName("before"), "", "tcp://127.0.0.1:1");
    EXPECT_GE(waitForList(f, [](auto& names) { return names.size() == 1; }, 2000), 0);
  }
  // A temp cleaner (or a user) removes the directory while the finder lives.
  ASSERT_EQ(std::system(("rm -rf '" + registry + "'").c_str()), 0);
  // Nothing else in the test makes the directory again, so publishing has to do it.
  SourceAdvert after(sourceDisplayName("after"), "", "tcp://127.0.0.1:2");
  // The exact list is required here, not just its length, so a leftover "before" could not pass
  // for the new source.
  EXPECT_GE(
      waitForList(
          f, [](auto& names) { return names == std::vector<std::string>{sourceDisplayName("after")}; }, 2000),
      0);
  NDIlib_find_destroy(f);
}
