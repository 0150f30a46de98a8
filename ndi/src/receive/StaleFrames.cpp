#include "StaleFrames.h"

#include <algorithm>

namespace kestrel::ndi {

void StaleFrames::reset() {
  bucketStart = 0;
  currentLeast = previousLeast = none;
  staleRun = 0;
}

namespace {

// Two frame periods (a period counted at most a second) and the jitter allowance.
int64_t allowance100ns(const MessageHeader& header) {
  int64_t period = 0;
  if (header.frameRateN > 0 && header.frameRateD > 0)
    period = std::min<int64_t>(10000000LL * header.frameRateD / header.frameRateN, 10000000);
  return 2 * period + StaleFrames::jitterAllowance100ns;
}

}  // namespace

int StaleFrames::graceMs(const MessageHeader& header) {
  return static_cast<int>(std::min<int64_t>(allowance100ns(header) / 10000, 200));
}

bool StaleFrames::stale(const MessageHeader& header, int64_t arrived) {
  if (header.timestamp <= 0 || header.timestamp == INT64_MAX) return false;
  const int64_t delay = arrived - header.timestamp;  // latency plus the clocks' offset
  if (arrived - bucketStart >= window100ns) {
    // Kept however long the gap: the frames that come after an outage are judged by the latency before it.
    previousLeast = currentLeast;
    currentLeast = none;
    bucketStart = arrived;
  }
  const int64_t least = std::min({currentLeast, previousLeast, delay});
  currentLeast = std::min(currentLeast, delay);
  if (delay - least <= allowance100ns(header)) {
    staleRun = 0;
    return false;
  }
  if (++staleRun >= staleRunLimit) {
    // Too many in a row for frames that queued during a stall: a clock moved.
    reset();
    return false;
  }
  return true;
}

}  // namespace kestrel::ndi
