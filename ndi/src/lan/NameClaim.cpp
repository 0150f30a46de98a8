#include "NameClaim.h"

#include "ServiceRecords.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr auto probeInterval = std::chrono::milliseconds(250);
constexpr int probes = 3;
constexpr int announcements = 3;
// §8.1: after this many conflicts, a probe every 5 s at most.
constexpr int slowAfterSuffix = 15;
constexpr auto slowProbeWait = std::chrono::seconds(5);

}  // namespace

NameClaim::NameClaim(const std::string& name, Clock::time_point start)
    : displayName(name), currentLabel(ServiceRecords::label(name, 1)), nextAt(start) {}

NameClaim::Step NameClaim::step(Clock::time_point now) {
  if (now < nextAt) return Step::none;
  if (phase == Phase::probing) {
    if (sent < probes) {
      ++sent;
      nextAt = now + probeInterval;
      return Step::probe;
    }
    phase = Phase::announcing;
    sent = 0;
  }
  if (phase != Phase::announcing) return Step::none;
  ++sent;
  if (sent == announcements) {
    phase = Phase::live;
    nextAt = Clock::time_point::max();
  } else {
    nextAt = now + std::chrono::seconds(1 << (sent - 1));
  }
  return Step::announce;
}

bool NameClaim::rename(Clock::time_point now) {
  ++suffix;
  if (suffix > maxSuffix) {
    nextAt = Clock::time_point::max();
    return false;
  }
  currentLabel = ServiceRecords::label(displayName, suffix);
  phase = Phase::probing;
  sent = 0;
  nextAt = now + (suffix > slowAfterSuffix ? Clock::duration(slowProbeWait) : Clock::duration::zero());
  return true;
}

}  // namespace kestrel::ndi::discovery
