// The quality that brings a picture's compressed size to a target: from the
// size the last picture took at its quality, on the model that a JPEG's
// bytes grow by about 3.5% a quality step in the range used for video.
// Steps are bounded, so one odd picture (a cut, a flash) moves the quality
// only part of the way; the floor keeps pictures recognisable, and below it
// a link that cannot carry them drops frames instead.
//
// Thread rule: plain functions.
#pragma once

#include <cstddef>

namespace kestrel::codec {

struct RateControl {
  static constexpr int floor = 20;
  static constexpr int ceiling = 80;
  static constexpr int largestStep = 12;

  // The next picture's quality; a target of 0 means no limit (the ceiling).
  static int nextQuality(int quality, size_t lastBytes, size_t targetBytes);
};

}  // namespace kestrel::codec
