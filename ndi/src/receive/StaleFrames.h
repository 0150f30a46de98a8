// Which arriving video frames are stale: sent longer ago than the link's
// latency plus two frame periods (and a 25 ms allowance for jitter), as
// after an outage that kept the connection, when the frames that waited in
// the sender's socket come in behind newer ones. The link's latency (with
// the offset between the two hosts' clocks) is the least of arrival minus
// send time over the last two seconds of frames (a silence does not count),
// so it needs no common clock; a run
// of frames all judged stale, as after a step of either clock, starts the
// measure over. Video without a send time is never stale. A stale frame is
// dropped only for something newer: when nothing the sender sent after it
// is here within graceMs(), it is the newest there is and is delivered.
//
// Thread rule: one thread (the connection thread); plain state.
#pragma once

#include <cstdint>

#include "WireProtocol.h"

namespace kestrel::ndi {

class StaleFrames {
 public:
  static constexpr int64_t jitterAllowance100ns = 250000;  // 25 ms
  static constexpr int64_t window100ns = 10000000;         // a second a bucket, two buckets
  static constexpr int staleRunLimit = 8;

  // True when the video frame of `header`, arriving at `arrived100ns` on
  // this host's TimeBase, is stale: to be dropped if anything newer follows.
  bool stale(const MessageHeader& header, int64_t arrived100ns);
  // How long to wait for something newer behind a stale frame of `header`:
  // two frame periods and the jitter allowance, at most 200 ms.
  static int graceMs(const MessageHeader& header);
  // A new connection, perhaps to another host: forget the measure.
  void reset();

 private:
  static constexpr int64_t none = INT64_MAX;
  int64_t bucketStart = 0;
  int64_t currentLeast = none;
  int64_t previousLeast = none;
  int staleRun = 0;
};

}  // namespace kestrel::ndi
