#include "RegistryKeeper.h"

#include <chrono>

#include "RegistryDirectory.h"
#include "RegistryEntry.h"
#include "ThreadStart.h"

namespace kestrel::ndi::discovery {

std::shared_ptr<RegistryKeeper> RegistryKeeper::shared() {
  static std::mutex mutex;
  static std::weak_ptr<RegistryKeeper> cached;
  std::lock_guard<std::mutex> lock(mutex);
  auto keeper = cached.lock();
  if (!keeper) {
    keeper = std::make_shared<RegistryKeeper>();
    cached = keeper;
  }
  return keeper;
}

RegistryKeeper::RegistryKeeper() {
  thread = startThread("registry keeper", [this] { run(); });
}

RegistryKeeper::~RegistryKeeper() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

void RegistryKeeper::keep(const SourceRecord& record) {
  auto entry = std::make_unique<RegistryEntry>(RegistryDirectory::shared(), record);
  std::lock_guard<std::mutex> lock(mutex);
  kept[record.id] = Kept{record, std::move(entry)};
}

void RegistryKeeper::withdraw(const std::array<uint8_t, 16>& id) {
  std::unique_ptr<RegistryEntry> gone;  // removed after the lock
  std::lock_guard<std::mutex> lock(mutex);
  auto it = kept.find(id);
  if (it == kept.end()) return;
  gone = std::move(it->second.entry);
  kept.erase(it);
}

void RegistryKeeper::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!wake.wait_for(lock, std::chrono::milliseconds(checkIntervalMs), [this] { return stopping; })) {
    for (auto& [id, k] : kept) {
      if (k.entry && k.entry->inPlace()) continue;
      // Its old file goes first: the new one takes the same name.
      k.entry.reset();
      try {
        k.entry = std::make_unique<RegistryEntry>(RegistryDirectory::shared(), k.record);
      } catch (...) {
        // Nowhere to write it now: tried again at the next check.
      }
    }
  }
}

}  // namespace kestrel::ndi::discovery
