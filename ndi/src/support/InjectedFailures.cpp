#include "InjectedFailures.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kestrel::ndi {

namespace {
std::atomic<bool> anyArmed{false};
std::mutex mutex;
std::map<std::string, int>& armed() {
  static std::map<std::string, int> points;
  return points;
}
}  // namespace

void InjectedFailures::arm(const std::string& point, int times) {
  std::lock_guard<std::mutex> lock(mutex);
  armed()[point] = times;
  anyArmed.store(true, std::memory_order_release);
}

void InjectedFailures::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  armed().clear();
  anyArmed.store(false, std::memory_order_release);
}

bool InjectedFailures::take(const std::string& point) noexcept {
  if (!anyArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = armed().find(point);
  if (it == armed().end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

void InjectedFailures::check(const std::string& point) {
  if (take(point)) throw std::runtime_error("injected failure");
}

}  // namespace kestrel::ndi
