#include "SlicedWait.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

bool SlicedWait::validSeconds(double timeoutSeconds) {
  return !std::isnan(timeoutSeconds) && timeoutSeconds >= 0;
}

SlicedWait SlicedWait::within(double timeoutSeconds) {
  if (!validSeconds(timeoutSeconds))
    throw std::invalid_argument("timeout must be a number of seconds, 0 or more");
  if (std::isinf(timeoutSeconds)) return forever();
  // Capped so that the sum cannot overflow the clock.
  return SlicedWait(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::min(timeoutSeconds, 1e9))));
}

SlicedWait SlicedWait::forever() { return SlicedWait(Clock::time_point::max()); }

bool SlicedWait::passed() const { return Clock::now() >= deadline; }

uint32_t SlicedWait::nextSliceMs() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(left, 0, sliceLength.count()));
}

SlicedWait::Clock::time_point SlicedWait::nextSliceEnd() const {
  const Clock::time_point now = Clock::now();
  return deadline - now < sliceLength ? deadline : now + sliceLength;
}
