// A finder's view of the sources of every user on this host: this user's
// registry directory, plus each "kestrel-ndi-<uid>" directory under the
// registry root that its owner made and closed to others. With
// KESTREL_NDI_REGISTRY set, only that one directory. Not thread-safe: each
// owner calls it from one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "RegistryScanner.h"

namespace kestrel::ndi::discovery {

class HostScanner {
 public:
  // Other users' directories beyond this many are ignored in a scan: bounds
  // descriptors and the time a scan takes.
  static constexpr size_t maxDirectories = 64;

  // Opens (or creates) this user's directory: throws like RegistryDirectory.
  HostScanner();

  // Rereads every directory; all of them together keep at most
  // RegistryScanner::maxEntries entries, this user's first. Never throws.
  // Blocks briefly.
  void scan();

  template <typename Visit>
  void forEachLive(Visit&& visit) const {
    own.forEachLive(visit);
    for (const auto& [uid, scanner] : others) scanner.forEachLive(visit);
  }

  // The uid in a directory name "kestrel-ndi-<digits>", written as this
  // library writes it (no sign, no leading zero, within uid_t); false for any
  // other name.
  static bool parseName(const char* name, uid_t& uid);

 private:
  void scanRoot(size_t budget);

  RegistryScanner own;
  bool othersToo;
  std::string rootPath;
  std::map<uid_t, RegistryScanner> others;
};

}  // namespace kestrel::ndi::discovery
