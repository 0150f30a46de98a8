#include "RegistryDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "RegistryEntry.h"
#include "Report.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr mode_t publicMode = 0755;
constexpr char prefix[] = "kestrel-ndi-";
constexpr size_t prefixLength = sizeof prefix - 1;
constexpr size_t maxUidDigits = 10;  // 4294967295
constexpr size_t suffixDigits = 16;

// A directory anyone else may write to could hold entries planted by them
// or lose its owner's entries: not to be trusted.
bool closedToOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

std::string RegistryDirectory::rootPath() {
  const char* configured = std::getenv("KESTREL_NDI_REGISTRY_ROOT");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "/tmp";
}

bool RegistryDirectory::singleDirectory() {
  const char* configured = std::getenv("KESTREL_NDI_REGISTRY");
  return configured != nullptr && configured[0] != '\0';
}

bool RegistryDirectory::parseName(const char* name, uid_t& uid) {
  if (std::strncmp(name, prefix, prefixLength) != 0) return false;
  const char* digits = name + prefixLength;
  const char* dot = std::strchr(digits, '.');
  size_t n = dot != nullptr ? static_cast<size_t>(dot - digits) : std::strlen(digits);
  if (n == 0 || n > maxUidDigits || (digits[0] == '0' && n > 1)) return false;
  if (dot != nullptr) {
    if (std::strlen(dot + 1) != suffixDigits) return false;
    for (const char* p = dot + 1; *p != '\0'; ++p)
      if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(digits[i] - '0');
  }
  // (uid_t)-1 is no user: chown and setuid read it as "leave unchanged".
  if (value >= static_cast<uid_t>(-1)) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

RegistryDirectory::RegistryDirectory(const std::string& path)
    : dirPath(path), ownerUid(::geteuid()), own(true) {
  const bool created = ::mkdir(path.c_str(), publicMode) == 0;
  if (!created && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create registry directory " + path);
  // O_NOFOLLOW refuses a symlink planted in place of the directory.
  dirFd = OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd)
    throw std::system_error(errno, std::generic_category(), "cannot open registry directory " + path);
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot stat registry directory " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ownerUid)
    throw std::system_error(EPERM, std::generic_category(),
                            "registry directory " + path + " is not owned by this user");
  // A directory made here gets the mode other users' finders read (the umask
  // may have narrowed it). One that existed is never widened, a private 0700
  // stays private; it is only closed to writes by others, who could plant
  // entries in it.
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = created ? publicMode : mode & ~mode_t{S_IWGRP | S_IWOTH};
  if (mode != wanted && ::fchmod(dirFd.get(), wanted) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "cannot set the mode of registry directory " + path);
  // Age-based temp cleaners (systemd-tmpfiles) leave a directory alone while
  // someone holds a shared lock on it; the entries of a sender that runs for
  // weeks never change. Best effort.
  ::flock(dirFd.get(), LOCK_SH | LOCK_NB);
}

std::shared_ptr<RegistryDirectory> RegistryDirectory::openTrusted(const std::string& path, uid_t owner) {
  // O_NOFOLLOW and fstat on the opened descriptor: what we check is what we
  // read, whatever is renamed into place meanwhile. O_NONBLOCK: a FIFO
  // planted in the directory's place must not hold us.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return nullptr;
  const bool ours = owner == ::geteuid();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner ||
      (!ours && !closedToOthers(st)))
    return nullptr;
  std::shared_ptr<RegistryDirectory> dir(new RegistryDirectory());
  dir->dirFd = std::move(fd);
  dir->dirPath = path;
  dir->ownerUid = owner;
  dir->own = ours;
  return dir;
}

bool RegistryDirectory::stillInPlace() const {
  struct stat here {
  }, there{};
  if (::fstat(dirFd.get(), &here) != 0 || ::lstat(dirPath.c_str(), &there) != 0 ||
      here.st_dev != there.st_dev || here.st_ino != there.st_ino)
    return false;
  return own || (here.st_uid == ownerUid && closedToOthers(here));
}

namespace {

std::mutex sharedMutex;
std::weak_ptr<RegistryDirectory> sharedCached;
std::string sharedWanted;   // the path asked for: KESTREL_NDI_REGISTRY or the plain name
std::string sharedOpened;   // what was opened for it
std::string suffixedKnown;  // this user's suffixed directory, once found or made

void sayOnce(std::once_flag& flag, const std::string& line) {
  std::call_once(flag, [&] { report::line(line); });
}

// Something at `path` that this user cannot publish in and may not remove:
// a directory of another owner, a file, a symlink, a FIFO.
bool takenByOther(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid());
}

// This user's suffixed directory under `root` with the lowest name, so that
// every process of the user settles on the same one; empty when none.
std::string existingSuffixed(const std::string& root, uid_t self) {
  DIR* stream = ::opendir(root.c_str());
  if (stream == nullptr) return {};
  const std::string plain = RegistryDirectory::nameFor(self);
  std::string best;
  while (dirent* d = ::readdir(stream)) {
    uid_t uid;
    if (!RegistryDirectory::parseName(d->d_name, uid) || uid != self || plain == d->d_name) continue;
    if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != self)
      continue;
    if (best.empty() || best > d->d_name) best = d->d_name;
  }
  ::closedir(stream);
  return best;
}

std::string randomSuffixedName(uid_t self) {
  static const char digits[] = "0123456789abcdef";
  const std::array<uint8_t, 16> id = randomId();
  std::string name = RegistryDirectory::nameFor(self) + ".";
  for (size_t i = 0; i < suffixDigits / 2; ++i) {
    name.push_back(digits[id[i] >> 4]);
    name.push_back(digits[id[i] & 15]);
  }
  return name;
}

// Where this user publishes when the plain name is taken: a suffixed
// directory of its own, found or made. Throws std::system_error.
std::shared_ptr<RegistryDirectory> openSuffixed(const std::string& root) {
  const uid_t self = ::geteuid();
  if (!suffixedKnown.empty() && suffixedKnown.rfind(root + "/", 0) == 0) {
    try {
      return std::make_shared<RegistryDirectory>(suffixedKnown);
    } catch (const std::system_error&) {
    }
  }
  const std::string found = existingSuffixed(root, self);
  if (!found.empty()) {
    try {
      auto dir = std::make_shared<RegistryDirectory>(root + "/" + found);
      suffixedKnown = dir->path();
      return dir;
    } catch (const std::system_error&) {
    }
  }
  // A random name cannot have been planted beforehand; a few tries cover the
  // unlikely clash with a directory of another user.
  for (int attempt = 0;; ++attempt) {
    try {
      auto dir = std::make_shared<RegistryDirectory>(root + "/" + randomSuffixedName(self));
      suffixedKnown = dir->path();
      return dir;
    } catch (const std::system_error&) {
      if (attempt == 3) throw;
    }
  }
}

}  // namespace

std::shared_ptr<RegistryDirectory> RegistryDirectory::shared() {
  static std::once_flag elsewhereSaid;
  std::lock_guard<std::mutex> lock(sharedMutex);
  const bool single = singleDirectory();
  const std::string root = rootPath();
  const std::string wanted = single ? std::getenv("KESTREL_NDI_REGISTRY") : root + "/" + nameFor(::geteuid());
  auto dir = sharedCached.lock();
  if (dir && sharedWanted == wanted && dir->stillInPlace()) return dir;
  try {
    dir = std::make_shared<RegistryDirectory>(wanted);
  } catch (const std::system_error&) {
    if (single || !takenByOther(wanted)) throw;
    dir = openSuffixed(root);
    sayOnce(elsewhereSaid, wanted + " is not this user's directory; publishing in " + dir->path());
  }
  sharedCached = dir;
  sharedWanted = wanted;
  sharedOpened = dir->path();
  return dir;
}

std::string RegistryDirectory::sharedPath() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  return sharedOpened;
}

}  // namespace kestrel::ndi::discovery
