// What one TCP connection's link carries, measured by its writer: the bytes
// the peer acknowledged (written minus the socket's unacknowledged queue),
// the share of time the writer spent blocked on video, and the frames a
// newer one replaced before they went out (frames the sender dropped). From
// these, about ten times a second, the compressed size per frame that fits:
// while the link is full (the writer is blocked most of the time, frames
// are replaced, or the queue holds more than two frame periods) 85% of what
// was delivered; while it has room and the frames take at least 70% of the
// allowance, 7% more each interval, so quality comes back within a second
// or two once a squeeze ends; at 2 Gbit/s there is no limit.
//
// Thread rule: thread-safe; the writer thread reports, any thread asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrel::ndi {

class LinkMeter {
 public:
  static constexpr int64_t intervalNs = 100000000;  // 100 ms
  static constexpr size_t unlimited = 0;

  struct Figures {
    double deliveredBitsPerSecond = 0;
    size_t targetBytes = unlimited;  // per frame; 0: no limit
    uint64_t framesWritten = 0;
    uint64_t framesDropped = 0;  // replaced by a newer frame before they went out
  };

  // A video message of `bytes` written in `busyNs`.
  void wrote(size_t bytes, int64_t busyNs);
  void replaced();

  // The compressed bytes per frame that fit the link at `framesPerSecond`,
  // re-measured when an interval has passed since the last measure;
  // `unacknowledged` (-1: unknown) and `roundTripUs` are the socket's now.
  size_t target(double framesPerSecond, int64_t nowNs, long unacknowledged, uint32_t roundTripUs);
  // Whether target() would measure again at `nowNs`.
  bool due(int64_t nowNs);
  // True once a second (the first time after a second of figures): time to tell the receiver.
  bool reportDue(int64_t nowNs);

  Figures figures();

 private:
  std::mutex mutex;
  uint64_t written = 0, writtenFrames = 0, dropped = 0;
  int64_t busy = 0;
  // At the last measure.
  int64_t measuredAt = 0;
  int64_t reportedAt = 0;
  uint64_t writtenThen = 0, writtenFramesThen = 0, droppedThen = 0;
  int64_t busyThen = 0;
  long unacknowledgedThen = 0;
  size_t targetBytes = unlimited;
  double deliveredRate = 0;  // bytes a second
  double capacity = 0;       // bytes a second the link carried when full; 0: never full
  static constexpr double unlimitedRate = 250e6;
};

}  // namespace kestrel::ndi
