// The library's clock for timestamps and synthesized timecodes: 100 ns units
// since the Unix epoch, as the vendor's runtime counts them.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrel::ndi {

struct TimeBase {
  static int64_t now100ns() {
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace kestrel::ndi
