// One source's claim on its instance name (RFC 6762 §8, §9): probed three
// times 250 ms apart before it is used; on a conflict renamed "NAME (2)",
// "NAME (3)"... and probed again, more slowly after many; announced three
// times, 1 s then 2 s apart. It says what goes out when; the responder
// sends it. Not thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace kestrel::ndi::discovery {

class NameClaim {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { none, probe, announce };
  // Beyond this many renames the claim stops: a host that claims every name
  // is not followed for ever.
  static constexpr int maxSuffix = 100;

  // The first probe at `start`.
  NameClaim(const std::string& displayName, Clock::time_point start);

  // What to send now, moving the claim on.
  Step step(Clock::time_point now);
  // Another host holds the name or wins it: the next name, probed from the
  // start. False, the claim stopped, when every name up to maxSuffix was tried.
  bool rename(Clock::time_point now);

  bool probing() const { return phase == Phase::probing; }
  const std::string& label() const { return currentLabel; }
  // When step() next has something to send.
  Clock::time_point next() const { return nextAt; }

 private:
  enum class Phase { probing, announcing, live };
  std::string displayName;
  int suffix = 1;
  std::string currentLabel;
  Phase phase = Phase::probing;
  int sent = 0;  // probes or announcements of this phase
  Clock::time_point nextAt;
};

}  // namespace kestrel::ndi::discovery
