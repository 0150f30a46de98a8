// Fixture of the tests with several local users: a registry root like /tmp
// (sticky, every user may create in it), children run as other uids, and
// helpers to plant what another user could make there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "DiscoveryMessage.h"
#include "DiscoveryTest.h"
#include "HostScanner.h"
#include "OwnedFd.h"
#include "RegistryDirectory.h"
#include "RegistryEntry.h"

namespace users {

using kestrel::ndi::OwnedFd;
using kestrel::ndi::sourceDisplayName;
using namespace kestrel::ndi::discovery;

constexpr uid_t otherUid = 65534;  // nobody, nogroup
// Users with no account: the kernel needs none to run a process as them.
constexpr uid_t thirdUid = 40001;
constexpr uid_t fourthUid = 40002;

inline std::string nameFor(uid_t uid) { return RegistryDirectory::nameFor(uid); }

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in `dir`, without "." and "..".
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// A directory as its owner would make it, or with another owner or mode.
inline void makeDir(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // past the umask
}

// An entry file for a source called `name` (display name "HOST (name)"),
// owned by `owner`; returned open and locked when `locked`, as a live
// publisher holds it.
inline OwnedFd plantEntry(const std::string& dir, const std::string& name, uid_t owner, bool locked = true,
                          size_t padToBytes = 0, const std::string& url = "tcp://127.0.0.1:1",
                          uint64_t publishedNs = 0) {
  SourceRecord r;
  r.id = randomId();
  r.publishedNs = publishedNs;
  r.displayName = sourceDisplayName(name.c_str());
  r.url = url;
  DiscoveryMessage m;
  m.kind = DiscoveryMessage::Kind::entry;
  m.records = {r};
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(m.encode(bytes));
  if (padToBytes > bytes.size()) bytes.resize(padToBytes);
  std::string path = dir + "/" + RegistryEntry::fileName(r.id);
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd) << path;
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::fchown(fd.get(), owner, owner), 0);
  if (locked) {
    EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
  }
  return fd;
}

// Display names one fresh scan of this host lists, in order.
inline std::vector<std::string> scanOnce() {
  HostScanner scanner;
  scanner.scan();
  std::vector<std::string> names;
  scanner.forEachLive([&](const SourceRecord& r) { names.push_back(r.displayName); });
  return names;
}

// The URL of the live source `displayName` that `owner` publishes, as one
// fresh scan of this host sees it; waits up to `timeoutMs`, then empty.
inline std::string urlPublishedBy(const std::string& displayName, uid_t owner, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    HostScanner scanner;
    scanner.scan();
    std::string url;
    scanner.forEachLive([&](const SourceRecord& r) {
      if (r.displayName == displayName && r.publisher.id == owner) url = r.url;
    });
    if (!url.empty()) return url;
    ::usleep(20000);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

}  // namespace users

class UsersTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // Like /tmp: every user may make a directory, none may touch another's.
    users = root + "/users";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(users.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
    ::unsetenv("KESTREL_NDI_REGISTRY");
    ::setenv("KESTREL_NDI_REGISTRY_ROOT", users.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("KESTREL_NDI_REGISTRY_ROOT");
    DiscoveryTest::TearDown();
  }

  // Children see the same root and no single directory.
  DiscoveryChild::Env childEnv() const {
    return {{"KESTREL_NDI_REGISTRY", ""}, {"KESTREL_NDI_REGISTRY_ROOT", users}};
  }

#ifdef KESTREL_TRANSPORT_SENDER
  // A sender child of `uid` publishing `name` in "BGRA" frames `width` wide
  // and 16 high, for up to 30 s.
  std::unique_ptr<DiscoveryChild> senderOf(uid_t uid, const std::string& name, int width) const {
    return std::make_unique<DiscoveryChild>(
        std::vector<std::string>{KESTREL_TRANSPORT_SENDER, name, "BGRA", std::to_string(width), "16", "900",
                                 "0", "30", "30000"},
        childEnv(), uid == ::geteuid() ? DiscoveryChild::noUser : uid);
  }
#endif

  std::string users;
};
