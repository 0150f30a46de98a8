#include "QuerierBudget.h"

#include <algorithm>

namespace kestrel::ndi::discovery {

bool QuerierBudget::spend(uint32_t address, Clock::time_point now) {
  auto it = buckets.find(address);
  if (it == buckets.end()) {
    if (buckets.size() >= maxAddresses) {
      auto oldest = std::min_element(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      });
      buckets.erase(oldest);
    }
    it = buckets.emplace(address, Bucket{burst, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * perSecond);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace kestrel::ndi::discovery
