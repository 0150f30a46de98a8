// Keeps this process's registry entries published: an entry whose file or
// directory was removed (a temp cleaner, a user's rm) is written again, in a
// directory made again if need be, within checkIntervalMs. One per process,
// shared by the adverts; its thread runs while any of them lives and is
// joined by the last one's release.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "DiscoveryMessage.h"

namespace kestrel::ndi::discovery {

class RegistryEntry;

class RegistryKeeper {
 public:
  static constexpr int checkIntervalMs = 250;

  // The keeper of this process, started on first use. Throws
  // std::system_error when its thread cannot start.
  static std::shared_ptr<RegistryKeeper> shared();

  RegistryKeeper();
  // Wakes and joins the thread; never throws.
  ~RegistryKeeper();
  RegistryKeeper(const RegistryKeeper&) = delete;
  RegistryKeeper& operator=(const RegistryKeeper&) = delete;

  // Publishes `record` now and keeps it published until withdraw(). Throws
  // like RegistryEntry when it cannot be published now. Blocks briefly.
  void keep(const SourceRecord& record);
  // Removes the entry; finders stop listing it at their next refresh.
  void withdraw(const std::array<uint8_t, 16>& id);

 private:
  struct Kept {
    SourceRecord record;
    std::unique_ptr<RegistryEntry> entry;  // null while it could not be written again
  };

  void run();

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::array<uint8_t, 16>, Kept> kept;
  std::thread thread;
};

}  // namespace kestrel::ndi::discovery
