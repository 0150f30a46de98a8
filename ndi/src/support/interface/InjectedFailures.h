// Failures a test asks for, so that it can show that each one is said and
// counted: a thread that cannot start ("start:<thread name>"), a thread
// that throws as it begins ("run:<thread name>"), a video encoder that
// cannot be made ("video encoder"). Nothing arms a point outside the tests;
// unarmed, a check costs one atomic load.
//
// Thread rule: thread-safe.
#pragma once

#include <string>

namespace kestrel::ndi {

class InjectedFailures {
 public:
  static constexpr int always = -1;
  // The next `times` checks of `point` fail (always: every one).
  static void arm(const std::string& point, int times = 1);
  // Every point unarmed.
  static void clear();
  // Throws `std::runtime_error("injected failure")` when `point` is armed,
  // using one of its times.
  static void check(const std::string& point);
  // True when `point` is armed, using one of its times.
  static bool take(const std::string& point) noexcept;
};

}  // namespace kestrel::ndi
