// The largest amount noted in the current window of time and in the one
// before it, so that memory which follows a stream forgets a burst after one
// to two windows. Not thread-safe: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kestrel::ndi {

class RecentLargest {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentLargest(Clock::duration window = std::chrono::seconds(1)) : window(window) {}

  // Notes `amount` now; 0 only lets time pass.
  void note(uint64_t amount);
  uint64_t largest() const { return std::max(windowLargest, previousLargest); }

 private:
  const Clock::duration window;
  Clock::time_point windowStart{};
  uint64_t windowLargest = 0;
  uint64_t previousLargest = 0;
};

}  // namespace kestrel::ndi
