// FailureThrottle: which failures of a handler are reported, and how.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "FailureThrottle.h"

namespace {

using Kind = FailureThrottle::Kind;

struct Step {
  int atMs;
  Kind kind;
  uint64_t failures;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const char* kindName(Kind kind) {
  return kind == Kind::full ? "full" : kind == Kind::summary ? "summary" : "quiet";
}

const Case cases[] = {
    {"first failure in full", {{0, Kind::full, 1}}},
    {"a burst within the second is quiet, then summarised",
     {{0, Kind::full, 1},
      {1, Kind::quiet, 1},
      {500, Kind::quiet, 2},
      {999, Kind::quiet, 3},
      {1000, Kind::summary, 4},
      {1001, Kind::quiet, 1}}},
    {"each summary counts from the last report",
     {{0, Kind::full, 1},
      {1500, Kind::summary, 1},
      {1600, Kind::quiet, 1},
      {2499, Kind::quiet, 2},
      {2500, Kind::summary, 3},
      {3499, Kind::quiet, 1}}},
    {"a failure after a long silence is a summary of one", {{0, Kind::full, 1}, {60000, Kind::summary, 1}}},
};

TEST(FailureThrottle, ReportsByTheTable) {
  const auto start = FailureThrottle::Clock::now();
  for (const Case& c : cases) {
    FailureThrottle throttle;
    for (const Step& step : c.steps) {
      const FailureThrottle::Report report = throttle.fail(start + std::chrono::milliseconds(step.atMs));
      EXPECT_EQ(kindName(report.kind), std::string(kindName(step.kind)))
          << c.name << " at " << step.atMs << " ms";
      EXPECT_EQ(report.failures, step.failures) << c.name << " at " << step.atMs << " ms";
    }
  }
}

}  // namespace
