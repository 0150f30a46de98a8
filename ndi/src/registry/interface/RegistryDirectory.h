// The directory of one user's published sources on this host. Each live
// source is one small file there, locked (flock, exclusive) by the process that
// published it; a dead process drops its lock at once, which is how finders
// tell live entries from stale ones. Every user publishes in a directory of
// its own, readable by all and writable only by its owner, so finders of
// every user on the host can list it but no one else can change it.
//
// A user's directory is "kestrel-ndi-<uid>" under the shared root. When that
// name is taken by something the user does not own (another user made it
// first, or left a file, symlink or FIFO there), the user publishes under
// "kestrel-ndi-<uid>.<16 hex digits>" instead, a name no one can guess
// beforehand; finders trust either name only when its owner is that uid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

class RegistryDirectory {
 public:
  // KESTREL_NDI_REGISTRY_ROOT if set, else /tmp: where the directories of all
  // users lie.
  static std::string rootPath();
  // True when KESTREL_NDI_REGISTRY names one directory, the only one used.
  static bool singleDirectory();
  static std::string nameFor(uid_t uid) { return "kestrel-ndi-" + std::to_string(uid); }
  // The uid in a directory name this library writes: "kestrel-ndi-<digits>"
  // (no sign, no leading zero, within uid_t) with or without the suffix
  // ".<16 lowercase hex digits>"; false for any other name.
  static bool parseName(const char* name, uid_t& uid);

  // Opens `path` as this user's own directory, creating it (mode 0755) when
  // missing, and refuses it unless it is a real directory (no symlink) owned
  // by this user. A mode other than 0755 (open to writes, or private from an
  // earlier version) is reset. Throws std::system_error naming the path.
  // Blocks briefly.
  explicit RegistryDirectory(const std::string& path);

  // `path` opened read-only as a directory that `owner` made: null unless it
  // is a real directory owned by `owner` and, when `owner` is another user,
  // writable by no one else. Never throws; never creates or changes anything.
  static std::shared_ptr<RegistryDirectory> openTrusted(const std::string& path, uid_t owner);

  // The directory this process publishes in, shared by every advert and
  // opened anew when it left its place: KESTREL_NDI_REGISTRY if set, else
  // this user's directory under the root (the suffixed one when the plain
  // name is taken, said once on standard error). Thread-safe; throws
  // std::system_error when there is nowhere to publish.
  static std::shared_ptr<RegistryDirectory> shared();
  // The path shared() last returned; empty before its first success.
  static std::string sharedPath();

  // False once the directory was removed or replaced at its path (a temp
  // cleaner, a user), or another user's directory was opened to writes by
  // others: its holders should open it anew.
  bool stillInPlace() const;

  int fd() const { return dirFd.get(); }
  const std::string& path() const { return dirPath; }
  // Entries count only when owned by this uid.
  uid_t owner() const { return ownerUid; }
  // Only a directory of our own is cleaned of dead entries.
  bool mine() const { return own; }

 private:
  RegistryDirectory() = default;

  OwnedFd dirFd;
  std::string dirPath;
  uid_t ownerUid = 0;
  bool own = false;
};

}  // namespace kestrel::ndi::discovery
