#include "Library.h"

namespace kestrel::ndi {

std::atomic<uint32_t> Library::count{0};

bool Library::initialize() {
  count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Library::destroy() {
  uint32_t now = count.load(std::memory_order_relaxed);
  while (now > 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

uint32_t Library::users() { return count.load(std::memory_order_relaxed); }

}  // namespace kestrel::ndi
