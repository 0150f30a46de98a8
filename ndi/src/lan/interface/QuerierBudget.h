// Unicast answers per querier address: a burst, then a steady rate (a token
// bucket per address), so one address asking a flood of questions spends only
// its own share. Remembers maxAddresses, forgetting the one heard from
// longest ago. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace kestrel::ndi::discovery {

class QuerierBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double burst = 20, perSecond = 10;
  static constexpr size_t maxAddresses = 1024;

  // True, spending one answer, when `address` (network order) has one left.
  bool spend(uint32_t address, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  std::map<uint32_t, Bucket> buckets;
};

}  // namespace kestrel::ndi::discovery
