#include "LinkMeter.h"

#include <algorithm>

namespace kestrel::ndi {

void LinkMeter::wrote(size_t bytes, int64_t busyNs) {
  std::lock_guard<std::mutex> lock(mutex);
  written += bytes;
  ++writtenFrames;
  busy += busyNs;
}

void LinkMeter::replaced() {
  std::lock_guard<std::mutex> lock(mutex);
  ++dropped;
}

bool LinkMeter::due(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex);
  return nowNs - measuredAt >= intervalNs;
}

size_t LinkMeter::target(double fps, int64_t nowNs, long unacknowledged, uint32_t roundTripUs) {
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t wall = nowNs - measuredAt;
  if (wall < intervalNs) return targetBytes;
  const bool first = measuredAt == 0;
  const long queue = std::max(0L, unacknowledged);
  const double delivered = double(written - writtenThen) - double(queue - unacknowledgedThen);
  const double busyShare = double(busy - busyThen) / double(wall);
  const uint64_t droppedNow = dropped - droppedThen;
  const uint64_t framesNow = writtenFrames - writtenFramesThen;
  measuredAt = nowNs;
  writtenThen = written;
  writtenFramesThen = writtenFrames;
  droppedThen = dropped;
  busyThen = busy;
  unacknowledgedThen = queue;
  if (first || fps <= 0) return targetBytes;
  deliveredRate = std::max(0.0, delivered) * 1e9 / double(wall);
  const double period = 1.0 / fps;
  // Waiting in the socket for longer than two frame periods (beyond the round trip) is latency the frames
  // carry.
  const bool queued = deliveredRate > 0 && double(queue) / deliveredRate > 2 * period + roundTripUs * 1e-6;
  const bool full = busyShare > 0.7 || droppedNow > 0 || queued;
  if (full) {
    capacity = deliveredRate;
  } else if (capacity > 0 && framesNow > 0) {
    // Room to spare: probe upward, as long as the frames take what was allowed,
    // and never far beyond what they took. Judged per frame at the nominal rate:
    // a sender that makes fewer frames than that (a slow machine) leaves room
    // that its frames could not fill.
    const double takenRate = std::max(0.0, delivered) / double(framesNow) * fps;
    if (takenRate > 0.7 * capacity) capacity = std::max(capacity, std::min(capacity * 1.07, 1.5 * takenRate));
    if (capacity > unlimitedRate) capacity = 0;
  }
  targetBytes = capacity > 0 ? std::max<size_t>(size_t(0.85 * capacity * period), 4096) : unlimited;
  // A queue of several periods must drain first.
  if (queued && deliveredRate > 0 && double(queue) / deliveredRate > 4 * period)
    targetBytes = std::max<size_t>(targetBytes / 2, 4096);
  return targetBytes;
}

bool LinkMeter::reportDue(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex);
  if (reportedAt == 0) reportedAt = nowNs;
  if (nowNs - reportedAt < 1000000000) return false;
  reportedAt = nowNs;
  return true;
}

LinkMeter::Figures LinkMeter::figures() {
  std::lock_guard<std::mutex> lock(mutex);
  Figures f;
  f.deliveredBitsPerSecond = deliveredRate * 8;
  f.targetBytes = targetBytes;
  f.framesWritten = writtenFrames;
  f.framesDropped = dropped;
  return f;
}

}  // namespace kestrel::ndi
