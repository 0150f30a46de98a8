#include "LibraryUsers.h"

#include <mutex>

#include "NDIlib.h"

namespace {
std::mutex usersMutex;
int liveUsers = 0;
int initialisationsSinceShutdown = 0;
}  // namespace

bool LibraryUsers::acquire() {
  std::lock_guard<std::mutex> lock(usersMutex);
  if (!NDIlib_initialize()) return false;
  ++liveUsers;
  ++initialisationsSinceShutdown;
  return true;
}

void LibraryUsers::release() {
  std::lock_guard<std::mutex> lock(usersMutex);
  if (liveUsers == 0 || --liveUsers > 0) return;
  for (; initialisationsSinceShutdown > 0; --initialisationsSinceShutdown) NDIlib_destroy();
}

std::shared_ptr<void> LibraryUsers::share() {
  if (!acquire()) return nullptr;
  // Any non-null address marks the use; the deleter ends it.
  static int use;
  return std::shared_ptr<void>(&use, [](void*) { release(); });
}
