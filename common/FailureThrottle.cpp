#include "FailureThrottle.h"

FailureThrottle::Report FailureThrottle::fail(Clock::time_point now) {
  if (!reported) {
    reported = true;
    lastReport = now;
    return {Kind::full, 1};
  }
  ++unreported;
  if (now - lastReport < summaryInterval) return {Kind::quiet, unreported};
  const Report summary{Kind::summary, unreported};
  unreported = 0;
  lastReport = now;
  return summary;
}
