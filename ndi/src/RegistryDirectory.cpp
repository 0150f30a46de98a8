#include "RegistryDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kestrel::ndi::discovery {

namespace {

constexpr mode_t publicMode = 0755;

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

std::string RegistryDirectory::defaultPath() {
  const char* configured = std::getenv("KESTREL_NDI_REGISTRY");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return rootPath() + "/" + nameFor(::geteuid());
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

std::shared_ptr<RegistryDirectory> RegistryDirectory::openOther(int rootFd, const std::string& rootPath,
                                                                const std::string& name, uid_t owner) {
  // O_NOFOLLOW and fstat on the opened descriptor: what we check is what we
  // read, whatever is renamed into place meanwhile.
  OwnedFd fd(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner || !closedToOthers(st))
    return nullptr;
  std::shared_ptr<RegistryDirectory> dir(new RegistryDirectory());
  dir->dirFd = std::move(fd);
  dir->dirPath = rootPath + "/" + name;
  dir->ownerUid = owner;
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

std::shared_ptr<RegistryDirectory> RegistryDirectory::shared() {
  static std::mutex mutex;
  static std::weak_ptr<RegistryDirectory> cached;
  static std::string cachedPath;
  std::lock_guard<std::mutex> lock(mutex);
  std::string path = defaultPath();
  auto dir = cached.lock();
  if (dir && cachedPath == path && dir->stillInPlace()) return dir;
  dir = std::make_shared<RegistryDirectory>(path);
  cached = dir;
  cachedPath = path;
  return dir;
}

}  // namespace kestrel::ndi::discovery
