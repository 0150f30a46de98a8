// One source's claim on its instance name (RFC 6762 §8, §9): probed three
// times 250 ms apart before it is used; on a conflict renamed "NAME (2)",
// "NAME (3)"... and probed again; announced three times, 1 s then 2 s
// apart. After 15 conflicts within 10 s the name is contested (§8.1): one
// probe every 5 s, alternately for the plain name (a squatter that answers
// every probe may have gone) and for a new one, until a name is won. It
// never gives up. It says what goes out when; the responder sends it. Not
// thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <string>

namespace kestrel::ndi::discovery {

class NameClaim {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { none, probe, announce };
  static constexpr size_t contestConflicts = 15;
  static constexpr auto contestWindow = std::chrono::seconds(10);
  static constexpr auto contestedProbeWait = std::chrono::seconds(5);

  // The first probe at `start`.
  NameClaim(const std::string& displayName, Clock::time_point start);

  // What to send now, moving the claim on.
  Step step(Clock::time_point now);
  // Another host holds the name or wins it: the next name, probed from the
  // start. True when this conflict made the name contested.
  bool rename(Clock::time_point now);

  bool probing() const { return phase == Phase::probing; }
  bool contested() const { return slow; }
  const std::string& label() const { return currentLabel; }
  // When step() next has something to send.
  Clock::time_point next() const { return nextAt; }

 private:
  enum class Phase { probing, announcing, live };
  std::string displayName;
  int suffix = 1;
  int highestSuffix = 1;
  std::deque<Clock::time_point> conflicts;  // within contestWindow
  bool slow = false;
  std::string currentLabel;
  Phase phase = Phase::probing;
  int sent = 0;  // probes or announcements of this phase
  Clock::time_point nextAt;
};

}  // namespace kestrel::ndi::discovery
