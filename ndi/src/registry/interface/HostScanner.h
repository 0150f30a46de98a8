// A finder's view of the sources of every user on this host: this user's
// directories, plus each user's directory under the registry root that its
// owner made and closed to others (RegistryRoot finds them). With
// KESTREL_NDI_REGISTRY set, only that one directory. Not thread-safe: each
// owner calls it from one thread at a time.
//
// At most RegistryScanner::maxEntries live sources are kept in all: this
// user's first, then every other user in turn, so that no user can crowd out
// another however many entries it makes; dead entries never count.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RegistryScanner.h"

namespace kestrel::ndi::discovery {

class RegistryRoot;

class HostScanner {
 public:
  // Other users' directories scanned at most, the first of each user before
  // any second: bounds the work of a scan.
  static constexpr size_t maxDirectories = 64;

  // With KESTREL_NDI_REGISTRY set, opens (or creates) that directory and
  // throws like RegistryDirectory; otherwise never throws.
  HostScanner();
  ~HostScanner();

  // Rereads every directory. Never throws. Blocks briefly.
  void scan();

  template <typename Visit>
  void forEachLive(Visit&& visit) const {
    for (const Scanned& s : scanned) s.scanner.forEachLive(visit, s.share);
  }

 private:
  struct Scanned {
    RegistryScanner scanner;
    size_t live = 0;
    size_t share = 0;  // how many of its live entries are listed
  };

  void chooseDirectories();
  void shareOut();

  std::shared_ptr<RegistryRoot> root;
  std::string single;
  std::vector<Scanned> scanned;  // this user's first, then others by uid
};

}  // namespace kestrel::ndi::discovery
