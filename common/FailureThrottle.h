// FailureThrottle: how one thing that keeps failing is reported, so that a
// handler raising at the frame rate does not flood the terminal. The first
// failure is reported in full; after it at most one summary a second, which
// counts the failures since the last report.
//
// Threads: not synchronised; one thread counts and reports (for a handler,
// the receive thread of its receiver). Touches no Python.
#pragma once

#include <chrono>
#include <cstdint>

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration summaryInterval = std::chrono::seconds(1);

  enum class Kind { full, summary, quiet };
  struct Report {
    Kind kind;
    // The failures since the last report, this one included.
    uint64_t failures;
  };

  // Counts one failure at `now` and says how to report it: in full the first
  // time, as a summary when the last report is at least summaryInterval old,
  // otherwise not at all.
  Report fail(Clock::time_point now);

 private:
  bool reported = false;
  Clock::time_point lastReport;
  uint64_t unreported = 0;
};
