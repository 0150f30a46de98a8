#include "RegistryRoot.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "RegistryDirectory.h"
#include "TimeBase.h"

namespace kestrel::ndi::discovery {

namespace {

// File times come from a coarse clock: a change within the same tick as the
// start of a reading leaves the root's mtime as it was, so a reading that
// began this close to a change is followed by one more.
constexpr int64_t changeTickNs = 100'000'000;
// Roots kept for the paths asked for lately (a test changes the root often).
constexpr size_t rootsKept = 8;

bool byOwnerThenName(const RegistryRoot::Directory& a, const RegistryRoot::Directory& b) {
  return std::tie(a.owner, a.name) < std::tie(b.owner, b.name);
}

}  // namespace

bool RegistryRoot::Stamp::operator==(const Stamp& other) const {
  return dev == other.dev && inode == other.inode && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

std::shared_ptr<RegistryRoot> RegistryRoot::shared(const std::string& path) {
  static std::mutex mutex;
  // Never destroyed: finders on threads that outlive main may still ask.
  static auto* roots = new std::vector<std::shared_ptr<RegistryRoot>>();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = roots->begin(); it != roots->end(); ++it)
    if ((*it)->path() == path) {
      auto root = *it;
      roots->erase(it);
      roots->push_back(root);
      return root;
    }
  if (roots->size() >= rootsKept) roots->erase(roots->begin());
  roots->push_back(std::make_shared<RegistryRoot>(path));
  return roots->back();
}

RegistryRoot::RegistryRoot(std::string path) : rootPath(std::move(path)) {}

RegistryRoot::~RegistryRoot() = default;

void RegistryRoot::add(std::vector<Directory>& into, const Directory& dir) const {
  if (into.size() >= maxDirectories) return;
  size_t sameOwner = 0;
  for (const Directory& d : into) {
    if (d.name == dir.name) return;
    sameOwner += d.owner == dir.owner;
  }
  if (sameOwner < maxPerUser) into.push_back(dir);
}

bool RegistryRoot::sweepDue() {
  struct stat st {};
  if (::stat(rootPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    known.clear();
    everSwept = false;
    return false;
  }
  const Stamp now{st.st_dev, st.st_ino, st.st_mtim};
  if (everSwept && now == swept && !again) return false;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  swept = now;
  again = TimeBase::nanoseconds(clock) - TimeBase::nanoseconds(st.st_mtim) < changeTickNs;
  return true;
}

void RegistryRoot::advance() {
  if (!sweeping) {
    if (!sweepDue()) return;
    found.clear();
    everSwept = true;
    sweeping = true;
    resumeAt = 0;
  }
  // Opened for this share of the reading only, and taken up again where the
  // last share stopped: no descriptor is kept between calls.
  DIR* sweep = ::opendir(rootPath.c_str());
  if (sweep == nullptr) {
    sweeping = false;
    return;
  }
  if (resumeAt != 0) ::seekdir(sweep, resumeAt);
  for (size_t n = 0; n < sweepBudget; ++n) {
    dirent* d = ::readdir(sweep);
    if (d == nullptr) {
      ::closedir(sweep);
      sweeping = false;
      known = std::move(found);
      found.clear();
      ++doneCount;
      return;
    }
    ++readCount;
    uid_t uid;
    if (!RegistryDirectory::parseName(d->d_name, uid)) continue;
    if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(sweep), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != uid)
      continue;
    const Directory dir{d->d_name, uid};
    add(found, dir);
    add(known, dir);
  }
  resumeAt = ::telldir(sweep);
  ::closedir(sweep);
}

std::vector<RegistryRoot::Directory> RegistryRoot::directories() {
  std::lock_guard<std::mutex> lock(mutex);
  advance();
  std::vector<Directory> out = known;
  std::sort(out.begin(), out.end(), byOwnerThenName);
  return out;
}

uint64_t RegistryRoot::namesRead() {
  std::lock_guard<std::mutex> lock(mutex);
  return readCount;
}

uint64_t RegistryRoot::sweepsDone() {
  std::lock_guard<std::mutex> lock(mutex);
  return doneCount;
}

}  // namespace kestrel::ndi::discovery
