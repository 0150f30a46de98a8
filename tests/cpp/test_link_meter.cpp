// The link meter's estimate after a squeeze, on simulated time: quality
// comes back once the link has room, whether or not the sender makes frames
// at its nominal rate (a slow machine makes fewer).
#include <gtest/gtest.h>

#include <cstdint>

#include "LinkMeter.h"

using kestrel::ndi::LinkMeter;

namespace {

constexpr double nominalFps = 60;
constexpr int64_t stepNs = 200000000;  // two measuring intervals

// Frames of `bytes` at `madeFps` for one step, each replaced by a newer one
// or not; returns the meter's new target.
size_t step(LinkMeter& meter, int64_t& nowNs, double madeFps, size_t bytes, bool replaced) {
  const int frames = int(madeFps * 1e-9 * stepNs);
  for (int i = 0; i < frames; ++i) {
    meter.wrote(bytes, 100000);
    if (replaced) meter.replaced();
  }
  nowNs += stepNs;
  return meter.target(nominalFps, nowNs, 0, 200);
}

}  // namespace

TEST(LinkMeter, QualityComesBackAfterASqueezeAtAnyFrameRate) {
  struct Case {
    const char* name;
    double madeFps;
  } cases[] = {{"sender at its nominal rate", 60}, {"sender making a quarter of it", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkMeter meter;
    int64_t nowNs = 1;
    meter.target(nominalFps, nowNs, 0, 200);
    size_t squeezed = 0;
    for (int i = 0; i < 5; ++i) squeezed = step(meter, nowNs, c.madeFps, 20000, true);
    ASSERT_GT(squeezed, 0u);
    size_t target = squeezed;
    // Six seconds of room, the frames taking what they are allowed.
    for (int i = 0; i < 30; ++i) target = step(meter, nowNs, c.madeFps, target, false);
    EXPECT_GT(target, 4 * squeezed) << "squeezed to " << squeezed;
  }
}
