// One published source in the registry directory: a file holding the
// record, locked for as long as this object lives. Destruction removes it.
#pragma once

#include <memory>
#include <string>

#include "DiscoveryMessage.h"
#include "OwnedFd.h"
#include "RegistryDirectory.h"

namespace kestrel::ndi::discovery {

class RegistryEntry {
 public:
  // Writes the record under a temporary name, locks it, then renames it into
  // place, so finders never see a partial or unlocked entry. Throws
  // std::system_error (EINVAL for a record beyond the limits). Blocks briefly.
  RegistryEntry(std::shared_ptr<RegistryDirectory> dir, const SourceRecord& record);
  ~RegistryEntry();
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;

  // False once the file or its directory was removed or replaced (a temp
  // cleaner, a user): the source is no longer listed. Never throws.
  bool inPlace() const;

  // The entry's file name: 32 hex digits of the id and ".src".
  static std::string fileName(const std::array<uint8_t, 16>& id);
  static std::string tempName(const std::array<uint8_t, 16>& id);

 private:
  std::shared_ptr<RegistryDirectory> dir;
  std::string name;
  OwnedFd lockedFd;
};

// 16 random bytes from the kernel. Throws std::system_error.
std::array<uint8_t, 16> randomId();

}  // namespace kestrel::ndi::discovery
