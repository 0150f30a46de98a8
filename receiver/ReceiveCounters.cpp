#include "ReceiveCounters.h"

#include <algorithm>
#include <chrono>

namespace {

// The library's clock: 100 ns units since the Unix epoch.
int64_t systemNow100ns() {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t ReceiveCounters::countDelivery(int64_t deliveredAtNs, int64_t timestamp) {
  int64_t latencyNs = latencyUnknown;
  if (timestamp > 0 && timestamp != INT64_MAX) latencyNs = (systemNow100ns() - timestamp) * 100;
  std::lock_guard<std::mutex> lock(statsMutex);
  const uint64_t sequence = ++delivered;
  recent[(delivered - 1) % recentLimit] = {deliveredAtNs, latencyNs};
  return sequence;
}

void ReceiveCounters::tellLink(const LinkFigures& figures) {
  std::lock_guard<std::mutex> lock(statsMutex);
  link = figures;
}

void ReceiveCounters::tellTally(const SourceTally& tally) {
  std::lock_guard<std::mutex> lock(statsMutex);
  sourceTally = tally;
}

void ReceiveCounters::forgetSource() {
  toldFourCC.store(0);
  std::lock_guard<std::mutex> lock(statsMutex);
  sourceTally.reset();
}

void ReceiveCounters::fill(ReceiveStats& out, int64_t nowNs) {
  out.framesSkipped = framesSkipped.load();
  out.bytesReceived = bytesCaptured.load();
  const int64_t since = nowNs - 1000000000;
  size_t count = 0, timed = 0;
  double latencySumNs = 0;
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    out.framesDelivered = delivered;
    const size_t kept = std::min<uint64_t>(delivered, recentLimit);
    for (size_t i = 0; i < kept; ++i) {
      const Delivery& entry = recent[(delivered - 1 - i) % recentLimit];
      if (entry.atNs <= since) break;
      ++count;
      if (entry.latencyNs != latencyUnknown) {
        ++timed;
        latencySumNs += static_cast<double>(entry.latencyNs);
      }
    }
  }
  out.frameRate = static_cast<double>(count);
  if (timed > 0) out.latencyMs = latencySumNs / static_cast<double>(timed) / 1e6;
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    out.link = link;
    out.tally = sourceTally;
  }
}
