// A reader's view of one registry directory, brought up to date by scan().
// Holds no descriptor between scans: each scan opens the directory, rereads
// its names only when it changed, tests the lock of each entry it keeps, and
// closes everything again. In a directory of our own it removes the entries
// of dead publishers it comes across; another user's dead entries are only
// remembered as dead, never read again while they stay the same file. Not
// thread-safe: each owner calls it from one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "DiscoveryMessage.h"

namespace kestrel::ndi::discovery {

class RegistryDirectory;

class RegistryScanner {
 public:
  // Live entries beyond this many are not kept: bounds memory and the lock
  // tests of a scan.
  static constexpr size_t maxEntries = 256;
  // Entry names read from one directory: bounds the work that a directory
  // full of dead entries costs, and only its owner can fill it.
  static constexpr size_t maxNames = 1024;

  // `path`: a directory that `owner` made (checked at every scan, as
  // RegistryDirectory::openTrusted does); entries count only when `owner`
  // owns them.
  RegistryScanner(std::string path, uid_t owner);

  // Returns how many live entries it keeps. Never throws; a directory that
  // cannot be opened or is not to be trusted leaves the view empty. Blocks
  // briefly (a readdir when the directory changed, one open and flock per
  // live entry).
  size_t scan();

  const std::string& path() const { return dirPath; }
  uid_t owner() const { return ownerUid; }

  // The first `limit` live records in name order, valid until the next scan().
  template <typename Visit>
  void forEachLive(Visit&& visit, size_t limit = maxEntries) const {
    for (const auto& [name, entry] : entries) {
      if (limit == 0) return;
      if (entry.state != State::live) continue;
      visit(entry.record);
      --limit;
    }
  }

 private:
  enum class State : uint8_t { unread, live, dead, unreadable };
  struct Entry {
    ino_t nameInode = 0;  // as readdir gave it, to notice a replaced file
    ino_t inode = 0;      // as fstat gave it
    State state = State::unread;
    SourceRecord record;
  };
  // What tells that a directory's names may have changed.
  struct Stamp {
    dev_t dev = 0;
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const Stamp& other) const;
  };

  void readNames(const RegistryDirectory& dir);
  void load(const RegistryDirectory& dir, const std::string& name, Entry& entry) const;
  bool stillLive(const RegistryDirectory& dir, const std::string& name, Entry& entry) const;
  void removeStale(const RegistryDirectory& dir, const std::string& name, ino_t inode) const;

  std::string dirPath;
  uid_t ownerUid;
  std::map<std::string, Entry> entries;
  Stamp lastRead;
  bool namesCurrent = false;
};

}  // namespace kestrel::ndi::discovery
