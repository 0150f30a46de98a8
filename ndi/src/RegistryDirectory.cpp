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

std::string RegistryDirectory::defaultPath() {
  const char* configured = std::getenv("KESTREL_NDI_REGISTRY");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "/tmp/kestrel-ndi-" + std::to_string(::geteuid());
}

RegistryDirectory::RegistryDirectory(const std::string& path) : dirPath(path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create registry directory " + path);
  // O_NOFOLLOW refuses a symlink planted in place of the directory.
  dirFd = OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd)
    throw std::system_error(errno, std::generic_category(), "cannot open registry directory " + path);
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot stat registry directory " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(),
                            "registry directory " + path + " is not owned by this user");
  // Ours, but open to others (made by hand or by an old umask): close it.
  if ((st.st_mode & 0077) != 0 && ::fchmod(dirFd.get(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot restrict registry directory " + path);
  // Age-based temp cleaners (systemd-tmpfiles) leave a directory alone while
  // someone holds a shared lock on it; the entries of a sender that runs for
  // weeks never change. Best effort.
  ::flock(dirFd.get(), LOCK_SH | LOCK_NB);
}

bool RegistryDirectory::stillInPlace() const {
  struct stat here {
  }, there{};
  return ::fstat(dirFd.get(), &here) == 0 && ::lstat(dirPath.c_str(), &there) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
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
