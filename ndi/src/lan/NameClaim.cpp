#include "NameClaim.h"

#include "ServiceRecords.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr auto probeInterval = std::chrono::milliseconds(250);
constexpr int probes = 3;
constexpr int announcements = 3;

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
  // Won: conflicts from now on count afresh.
  slow = false;
  conflicts.clear();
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
  conflicts.push_back(now);
  while (now - conflicts.front() > contestWindow) conflicts.pop_front();
  const bool becameContested = !slow && conflicts.size() >= contestConflicts;
  slow = slow || becameContested;
  if (slow) {
    suffix = suffix == 1 ? ++highestSuffix : 1;
  } else {
    suffix = ++highestSuffix;
  }
  currentLabel = ServiceRecords::label(displayName, suffix);
  phase = Phase::probing;
  sent = 0;
  nextAt = now + (slow ? Clock::duration(contestedProbeWait) : Clock::duration::zero());
  return becameContested;
}

}  // namespace kestrel::ndi::discovery
