#include "VideoSync.h"

#include <algorithm>
#include <cmath>

namespace kestrel::ndi {

namespace {
// Beyond this the stream started over (a new sender, a clock step): the
// offset is taken afresh rather than smoothed.
constexpr double restartSeconds = 0.5;
// Each arrival moves the offset by this share of its difference, bounded so
// that one late frame moves it little.
constexpr double smoothing = 1.0 / 64;
constexpr double largestStepSeconds = 0.002;
// Frames kept ahead of the one shown; a caller slower than that drops.
// Few: on the same-host path each holds a slot of the sender's ring
// (ConnectionSet::videoHoldLimit), whether or not video is captured.
constexpr size_t kept = 4;
}  // namespace

void VideoSync::add(uint64_t id, double sourceSeconds, double arrivedSeconds, double periodSeconds) {
  if (periodSeconds > 0 && periodSeconds < 10) period = periodSeconds;
  const double measured = arrivedSeconds - sourceSeconds;
  const bool restart = !offsetKnown || std::fabs(measured - offset) > restartSeconds ||
                       (!entries.empty() && sourceSeconds <= entries.back().sourceSeconds);
  if (restart) {
    offset = measured;
    offsetKnown = true;
    // Frames of the old stream stay choosable only while nothing newer is.
    discardBefore(entries.size());
    showing = false;
  } else {
    offset += std::clamp((measured - offset) * smoothing, -largestStepSeconds, largestStepSeconds);
  }
  entries.push_back({id, sourceSeconds});
  if (entries.size() > kept + 1) discardBefore(entries.size() - (kept + 1));
}

uint64_t VideoSync::choose(double nowSeconds) {
  if (entries.empty()) return 0;
  // The sender's time this call shows: a frame and a little late, so that
  // the frame nearest it (and the next, within the hysteresis) has arrived.
  const double latency = period * 1.2 + 0.004;
  const double wanted = nowSeconds - offset - latency;
  auto nearest = [&] {
    size_t best = 0;
    for (size_t i = 1; i < entries.size(); ++i)
      if (std::fabs(entries[i].sourceSeconds - wanted) < std::fabs(entries[best].sourceSeconds - wanted))
        best = i;
    return best;
  };
  if (!showing) {
    showing = true;
    discardBefore(nearest());
    return entries.front().id;
  }
  // entries[0] is shown now; the usual step is entries[1].
  if (entries.size() < 2) return entries.front().id;
  const double margin = hysteresis * period;
  const double toNext = (entries[0].sourceSeconds + entries[1].sourceSeconds) / 2;
  size_t pick = 1;
  if (wanted < toNext - margin) {
    pick = 0;  // a repeat, clearly
  } else {
    // Further than the next only past the boundary after it, by the margin.
    while (pick + 1 < entries.size() &&
           wanted > (entries[pick].sourceSeconds + entries[pick + 1].sourceSeconds) / 2 + margin)
      ++pick;
  }
  discardBefore(pick);
  return entries.front().id;
}

void VideoSync::discardBefore(size_t index) {
  for (size_t i = 0; i < index && !entries.empty(); ++i) {
    discarded.push_back(entries.front().id);
    entries.pop_front();
  }
}

std::vector<uint64_t> VideoSync::takeDiscarded() {
  std::vector<uint64_t> out;
  out.swap(discarded);
  return out;
}

void VideoSync::reset() {
  discardBefore(entries.size());
  showing = false;
  offsetKnown = false;
}

}  // namespace kestrel::ndi
