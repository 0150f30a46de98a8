// A reader's view of one registry directory, brought up to date by scan().
// Keeps one descriptor per live entry so that each scan only tests its lock;
// in a directory of our own, removes the entries of dead publishers it comes
// across (another user's are only skipped). Not thread-safe: each owner calls
// it from one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "DiscoveryMessage.h"
#include "OwnedFd.h"
#include "RegistryDirectory.h"

namespace kestrel::ndi::discovery {

class RegistryScanner {
 public:
  // Entries beyond this many are ignored: bounds memory and descriptors.
  static constexpr size_t maxEntries = 256;

  explicit RegistryScanner(std::shared_ptr<RegistryDirectory> dir);

  // Rereads the directory, keeping at most `limit` entries. Returns how many
  // it keeps, live or not. Never throws; a directory that cannot be read, or
  // another user's that left its place, leaves the view empty. Blocks briefly
  // (one readdir, one flock per entry).
  size_t scan(size_t limit = maxEntries);

  const RegistryDirectory& directory() const { return *dir; }

  // Live records by file name, valid until the next scan().
  template <typename Visit>
  void forEachLive(Visit&& visit) const {
    for (const auto& [name, entry] : entries)
      if (entry.valid) visit(entry.record);
  }

 private:
  struct Entry {
    OwnedFd fd;  // held for the lock test; invalid entries keep none
    ino_t inode = 0;
    bool valid = false;
    SourceRecord record;
  };

  bool publisherAlive(int fd) const;
  void load(const std::string& name, Entry& entry) const;
  void removeStale(const std::string& name, ino_t inode) const;

  std::shared_ptr<RegistryDirectory> dir;
  std::map<std::string, Entry> entries;
};

}  // namespace kestrel::ndi::discovery
