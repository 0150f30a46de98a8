#include "RecentLargest.h"

namespace kestrel::ndi {

void RecentLargest::note(uint64_t amount) {
  const Clock::time_point now = Clock::now();
  if (now - windowStart >= window) {
    // A window in which nothing was noted leaves nothing to remember.
    previousLargest = now - windowStart >= 2 * window ? 0 : windowLargest;
    windowLargest = 0;
    windowStart = now;
  }
  windowLargest = std::max(windowLargest, amount);
}

}  // namespace kestrel::ndi
