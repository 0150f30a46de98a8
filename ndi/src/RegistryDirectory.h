// The directory of this user's published sources on this host. Each live
// source is one small file there, locked (flock, exclusive) by the process that
// published it; a dead process drops its lock at once, which is how finders
// tell live entries from stale ones.
#pragma once

#include <memory>
#include <string>

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

class RegistryDirectory {
 public:
  // KESTREL_NDI_REGISTRY if set, else /tmp/kestrel-ndi-<uid>.
  static std::string defaultPath();

  // Opens `path`, creating it (mode 0700) when missing, and refuses it unless
  // it is a real directory (no symlink), owned by this user, and closed to
  // everyone else. Throws std::system_error naming the path. Blocks briefly.
  explicit RegistryDirectory(const std::string& path);

  // The directory of defaultPath(), shared by every user in this process and
  // opened anew when it left its place. Thread-safe; throws like the constructor.
  static std::shared_ptr<RegistryDirectory> shared();

  // False once the directory was removed or replaced at its path (a temp
  // cleaner, a user): its holders should open it anew.
  bool stillInPlace() const;

  int fd() const { return dirFd.get(); }
  const std::string& path() const { return dirPath; }

 private:
  OwnedFd dirFd;
  std::string dirPath;
};

}  // namespace kestrel::ndi::discovery
