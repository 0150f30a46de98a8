// Holds a clocked sender's caller to the frame rate when its send returns.
// The frame is queued first, so it never waits for its own slot; the wait is
// for the slot of the next one. A caller up to a frame late is let through
// at once and keeps the schedule: one thread sending video and audio of the
// same period, each held to its turn, is late by the other's wait every
// time, and so keeps both at their rate instead of half of it. A first call,
// or a caller later than that, restarts the clock instead of being let
// through in a burst to catch up.
//
// Thread rule: one per send call, on the caller's thread; `due` is shared by
// the calls of one kind and guarded by `mutex`. The destructor blocks.
#pragma once

#include <chrono>
#include <mutex>

namespace kestrel::ndi {

class PaceOnReturn {
 public:
  using Clock = std::chrono::steady_clock;

  PaceOnReturn(bool enabled, std::mutex& mutex, Clock::time_point& due, std::chrono::nanoseconds period)
      : enabled(enabled), mutex(mutex), due(due), period(period), called(Clock::now()) {}
  ~PaceOnReturn();
  PaceOnReturn(const PaceOnReturn&) = delete;
  PaceOnReturn& operator=(const PaceOnReturn&) = delete;

 private:
  const bool enabled;
  std::mutex& mutex;
  Clock::time_point& due;
  const std::chrono::nanoseconds period;
  const Clock::time_point called;
};

}  // namespace kestrel::ndi
