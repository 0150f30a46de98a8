// The library's clock for timestamps and synthesized timecodes: 100 ns units
// since the Unix epoch, as the vendor's runtime counts them; the steady clock
// in nanoseconds, for intervals; and the one conversion of a timespec.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kestrel::ndi {

struct TimeBase {
  static int64_t now100ns() {
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
        .count();
  }
  static int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A timespec (file times, clock_gettime) as nanoseconds.
  static int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
};

}  // namespace kestrel::ndi
