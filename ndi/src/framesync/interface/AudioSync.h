// Audio for a caller on its own clock: whatever arrives is queued at the
// source's rate, and every pull gets exactly the samples it asks for at the
// rate and channel count it asks for (AudioResampler), so audio never runs
// dry or piles up when the two clocks drift. Silence until the queue first
// reaches its target depth, and again after it runs dry (a loss), each time
// faded in over a few milliseconds. The depth is held near the target by a
// slow controller that trims the resampling ratio (at most 0.5%, far below
// what a listener hears): once the smoothed depth strays more than a dead
// band from the target, proportional to how far beyond it, plus an
// integral that takes up a steady drift. Inside the band the ratio stays
// as it is, so equal clocks resample at exactly their ratio.
//
// The target, for the mean depth a pull finds: a margin above the largest
// chunk seen (one chunk may be on its way while another is queued), or
// above the largest pull and half a chunk when pulls are the longer. The
// margin is 30 ms, and 20 ms more after each time the queue ran dry while
// connected (a network with more jitter, a source that sends late), up to
// 200 ms. A depth a quarter second over the target (a burst) is cut back to
// the target at once. Whatever the source sends, at most heldBytesLimit of
// samples (all channels) is held: a push keeps the newest part of a frame
// beyond it, so a call copies no more than that, and the target stays
// within half of it.
//
// Pure logic on the caller's thread: no clock of its own, no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "AudioResampler.h"

namespace kestrel::ndi {

class AudioSync {
 public:
  static constexpr double marginSeconds = 0.030;
  static constexpr double marginStepSeconds = 0.020;
  static constexpr double largestMarginSeconds = 0.200;
  static constexpr double burstSeconds = 0.25;
  static constexpr double largestTrim = 0.005;
  static constexpr double deadBandSeconds = 0.010;
  static constexpr size_t heldBytesLimit = size_t(4) << 20;
  // Samples per channel held at most for `channels`.
  static size_t heldSamplesLimit(int channels) {
    return heldBytesLimit / (size_t(channels > 0 ? channels : 1) * sizeof(float));
  }

  // Planar samples, `strideFloats` apart per channel. A change of rate or
  // channel count starts over.
  void push(const float* planar, int channels, int samples, int strideFloats, int rate);
  // Fills `out` (planar, `samples` per channel) at `rate`; a channel the
  // source lacks is silent, except that mono feeds every channel.
  void pull(float* out, int rate, int channels, int samples);
  // The source's rate and channels, 0 before the first audio.
  int sourceRate() const { return inRate; }
  int sourceChannels() const { return int(channelsIn.size()); }
  // Samples queued, in seconds of audio.
  double queuedSeconds() const;
  double targetSeconds() const { return target; }
  // Everything queued goes; silence until the target is reached again.
  void reset();

 private:
  void updateTarget();
  // The depth playing starts at (and a burst is cut back to).
  double startDepth() const;
  void ranDry();

  int inRate = 0;
  std::vector<AudioResampler> channelsIn;
  std::unique_ptr<AudioResampler::Kernel> kernel;
  int kernelOutRate = 0;
  bool playing = false;
  double fadeIn = 1;  // gain of the next output sample while fading in
  double largestChunk = 0;
  double largestPull = 0;
  double margin = marginSeconds;
  double target = marginSeconds;
  double smoothedDepth = 0;
  double integral = 0;
  double smoothedTrim = 0;
};

}  // namespace kestrel::ndi
