// What one follower of the LAN querier (a finder) asks for while it
// follows: its browse questions and unicast hosts, and a pipe readable when
// the querier's list changed since the follower's last snapshot. Made and
// read by LanQuerier only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WakePipe.h"

namespace kestrel::ndi::discovery {

class LanInterest {
 public:
  // For poll().
  int readable() const { return changed.readFd(); }

 private:
  friend class LanQuerier;
  std::vector<std::string> browseKeys;
  std::vector<uint32_t> hosts;  // network order
  WakePipe changed;
};

}  // namespace kestrel::ndi::discovery
