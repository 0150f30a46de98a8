#include "AudioSync.h"

#include <algorithm>
#include <cstring>

namespace kestrel::ndi {

namespace {
// The controller, in ratio per second of depth error beyond the dead band:
// 1 ms beyond trims 0.1%, and a steady drift is taken up by the integral
// within a few seconds.
constexpr double proportional = 1.0;
constexpr double integralGain = 0.1;
// The depth is smoothed over about a second: it rises by a chunk at every
// arrival and falls with every pull.
constexpr double depthSmoothingSeconds = 1.0;
// The trim itself is smoothed too, so that the depth's ripple at the chunk
// rate never reaches the pitch as a flutter.
constexpr double trimSmoothingSeconds = 0.5;
constexpr double fadeSeconds = 0.005;
// The cutoff as a share of the lower Nyquist frequency (AudioResampler.h).
constexpr double cutoffShare = 0.917;
}  // namespace

void AudioSync::push(const float* planar, int channels, int samples, int strideFloats, int rate) {
  if (channels <= 0 || samples <= 0 || rate <= 0) return;
  if (rate != inRate || size_t(channels) != channelsIn.size()) {
    channelsIn.assign(size_t(channels), AudioResampler());
    inRate = rate;
    kernel.reset();
    reset();
  }
  // Beyond what is held: the newest part of the frame, after room is made.
  const size_t most = heldSamplesLimit(channels);
  const size_t kept = std::min(size_t(samples), most);
  largestChunk = std::max(largestChunk, double(kept) / inRate);
  updateTarget();
  const size_t skipped = size_t(samples) - kept;
  if (std::max(0.0, channelsIn.front().queued()) + double(kept) > double(most))
    for (AudioResampler& ch : channelsIn) ch.trimTo(double(most - kept));
  for (int c = 0; c < channels; ++c)
    channelsIn[size_t(c)].push(planar + size_t(c) * size_t(strideFloats) + skipped, kept);
  // A burst (or a caller that stopped pulling): back to the target at once.
  if (queuedSeconds() > startDepth() + burstSeconds) {
    for (AudioResampler& ch : channelsIn) ch.trimTo(startDepth() * inRate);
    smoothedDepth = target;
    fadeIn = 0;
  }
}

void AudioSync::updateTarget() {
  // The depth a pull finds dips by up to a chunk between arrivals, and a
  // pull longer than a chunk takes more than one arrival brings.
  target = std::max(largestChunk, largestPull + largestChunk / 2) + margin;
  // Never beyond what is held (many channels at a high rate): half of it,
  // so that playing can start.
  if (inRate > 0 && !channelsIn.empty())
    target = std::min(target, 0.5 * double(heldSamplesLimit(int(channelsIn.size()))) / inRate);
}

double AudioSync::startDepth() const {
  // Playing starts right after an arrival, at the top of the dips: this
  // much above the target, their mean is the target.
  return target + std::max(0.0, largestChunk - largestPull) / 2;
}

void AudioSync::ranDry() {
  margin = std::min(margin + marginStepSeconds, largestMarginSeconds);
  updateTarget();
  reset();
}

double AudioSync::queuedSeconds() const {
  if (channelsIn.empty() || inRate <= 0) return 0;
  return std::max(0.0, channelsIn.front().queued()) / inRate;
}

void AudioSync::reset() {
  for (AudioResampler& ch : channelsIn) ch.clear();
  playing = false;
  fadeIn = 0;
  integral = 0;
  smoothedTrim = 0;
  smoothedDepth = 0;
}

void AudioSync::pull(float* out, int rate, int channels, int samples) {
  const size_t count = size_t(std::max(samples, 0));
  std::fill(out, out + size_t(std::max(channels, 0)) * count, 0.0f);
  if (channelsIn.empty() || rate <= 0 || channels <= 0 || count == 0) return;
  const double dt = double(count) / rate;
  if (dt > largestPull) {
    largestPull = dt;
    updateTarget();
  }
  const double depth = queuedSeconds();
  if (!playing) {
    if (depth < startDepth()) return;  // silence until the queue holds the target
    for (AudioResampler& ch : channelsIn) ch.trimTo(startDepth() * inRate);
    playing = true;
    fadeIn = 0;
    smoothedDepth = target;
    integral = 0;
    smoothedTrim = 0;
  }
  const double a = std::min(1.0, dt / depthSmoothingSeconds);
  // A pull finds the depth off its mean by at most about a chunk or a pull;
  // beyond that it is a moment's lump (the catch-up after the caller or the
  // source stalled), which moves the mean by no more than that.
  const double swing = std::max(largestChunk, largestPull);
  smoothedDepth += std::clamp(depth - smoothedDepth, -swing, swing) * a;
  // Inside the dead band the ratio is left alone, so that two equal clocks
  // give an exact ratio and a pure tone, however the arrivals jitter.
  const double offset = smoothedDepth - target;
  const double error = offset - std::clamp(offset, -deadBandSeconds, deadBandSeconds);
  integral = std::clamp(integral + integralGain * error * dt, -largestTrim, largestTrim);
  const double trim = std::clamp(proportional * error + integral, -largestTrim, largestTrim);
  smoothedTrim += (trim - smoothedTrim) * std::min(1.0, dt / trimSmoothingSeconds);
  const double step = double(inRate) / rate * (1 + smoothedTrim);
  if (!kernel || kernelOutRate != rate) {
    kernel =
        std::make_unique<AudioResampler::Kernel>(0.5 * cutoffShare * std::min(1.0, double(rate) / inRate));
    kernelOutRate = rate;
  }
  const size_t sourceChannels = channelsIn.size();
  for (size_t c = 0; c < sourceChannels && c < size_t(channels); ++c) {
    if (!channelsIn[c].pull(out + c * count, count, step, *kernel)) {
      // Ran dry: silence, and wait for a deeper target.
      std::fill(out, out + size_t(channels) * count, 0.0f);
      ranDry();
      return;
    }
  }
  // Channels not asked for still move on.
  for (size_t c = size_t(channels); c < sourceChannels; ++c) channelsIn[c].skip(count, step);
  if (sourceChannels == 1)
    for (int c = 1; c < channels; ++c) std::memcpy(out + size_t(c) * count, out, count * sizeof(float));
  if (fadeIn < 1) {
    const double perSample = 1.0 / (fadeSeconds * rate);
    for (size_t n = 0; n < count && fadeIn < 1; ++n) {
      for (int c = 0; c < channels; ++c) out[size_t(c) * count + n] *= float(fadeIn);
      fadeIn = std::min(1.0, fadeIn + perSample);
    }
  }
}

}  // namespace kestrel::ndi
