// Interleaved audio of the utilities to and from the planar float samples
// of the v2 record. Integer samples scale full scale to `referenceLevelDb`
// above float 1.0 and saturate; floats go as they are.
//
// Thread rule: plain functions on the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::ndi {

struct InterleavedAudio {
  // `planar`: `channels` runs of `samples` floats, `strideFloats` apart.
  template <typename Sample>
  static void toPlanar(const Sample* interleaved, size_t channels, size_t samples, int referenceLevelDb,
                       float* planar, size_t strideFloats);
  template <typename Sample>
  static void fromPlanar(const float* planar, size_t strideFloats, size_t channels, size_t samples,
                         int referenceLevelDb, Sample* interleaved);
};

}  // namespace kestrel::ndi
