#include "RateControl.h"

#include <algorithm>
#include <cmath>

namespace kestrel::codec {

int RateControl::nextQuality(int quality, size_t lastBytes, size_t targetBytes) {
  if (targetBytes == 0) return ceiling;
  if (lastBytes == 0) return std::clamp(quality, floor, ceiling);
  // Aim a little under the target, so that pictures a little larger than the last still fit.
  const double ratio = 0.92 * double(targetBytes) / double(lastBytes);
  const double steps = std::log(ratio) / std::log(1.035);
  // Up slowly, down at once: too large a picture costs frames, too small only quality.
  const int step = int(std::clamp(steps >= 0 ? std::floor(steps / 2) : std::floor(steps),
                                  double(-largestStep), double(largestStep)));
  return std::clamp(quality + step, floor, ceiling);
}

}  // namespace kestrel::codec
