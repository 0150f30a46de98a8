#include "InterleavedAudio.h"

#include <cmath>
#include <limits>

namespace kestrel::ndi {

namespace {

// Integer units per float unit.
template <typename Sample>
double unitsPerFloat(int referenceLevelDb) {
  if constexpr (std::is_floating_point_v<Sample>) {
    return 1.0;
  } else {
    return double(std::numeric_limits<Sample>::max()) / std::pow(10.0, referenceLevelDb / 20.0);
  }
}

template <typename Sample>
Sample saturated(double value) {
  if constexpr (std::is_floating_point_v<Sample>) {
    return Sample(value);
  } else {
    constexpr double low = double(std::numeric_limits<Sample>::min());
    constexpr double high = double(std::numeric_limits<Sample>::max());
    if (!(value >= low)) return std::numeric_limits<Sample>::min();  // NaN included
    if (value >= high) return std::numeric_limits<Sample>::max();
    return Sample(std::lround(value));
  }
}

}  // namespace

template <typename Sample>
void InterleavedAudio::toPlanar(const Sample* interleaved, size_t channels, size_t samples,
                                int referenceLevelDb, float* planar, size_t strideFloats) {
  const double scale = 1.0 / unitsPerFloat<Sample>(referenceLevelDb);
  for (size_t c = 0; c < channels; ++c)
    for (size_t i = 0; i < samples; ++i)
      planar[c * strideFloats + i] = float(double(interleaved[i * channels + c]) * scale);
}

template <typename Sample>
void InterleavedAudio::fromPlanar(const float* planar, size_t strideFloats, size_t channels, size_t samples,
                                  int referenceLevelDb, Sample* interleaved) {
  const double scale = unitsPerFloat<Sample>(referenceLevelDb);
  for (size_t c = 0; c < channels; ++c)
    for (size_t i = 0; i < samples; ++i)
      interleaved[i * channels + c] = saturated<Sample>(double(planar[c * strideFloats + i]) * scale);
}

template void InterleavedAudio::toPlanar(const int16_t*, size_t, size_t, int, float*, size_t);
template void InterleavedAudio::toPlanar(const int32_t*, size_t, size_t, int, float*, size_t);
template void InterleavedAudio::toPlanar(const float*, size_t, size_t, int, float*, size_t);
template void InterleavedAudio::fromPlanar(const float*, size_t, size_t, size_t, int, int16_t*);
template void InterleavedAudio::fromPlanar(const float*, size_t, size_t, size_t, int, int32_t*);
template void InterleavedAudio::fromPlanar(const float*, size_t, size_t, size_t, int, float*);

}  // namespace kestrel::ndi
