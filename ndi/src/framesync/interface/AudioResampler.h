// Band-limited resampling of one channel at a ratio that may change from
// call to call: a Kaiser-windowed sinc of 64 taps (beta 8.6), its phases
// tabled 512 to a sample and interpolated linearly between. The cutoff is
// 0.917 of the lower Nyquist frequency, the transition about 4 kHz wide at
// 48 kHz: from 48 kHz to 48 kHz (a drifting clock) flat within 0.01 dB to
// 20 kHz with everything else 100 dB down; from 48 kHz to 44.1 kHz flat to
// 18 kHz, and a tone above 22.05 kHz folds back 95 dB down
// (tests/cpp/test_frame_sync.cpp measures each).
//
// Pure arithmetic; one instance per channel, on one thread.
#pragma once

#include <cstddef>
#include <vector>

namespace kestrel::ndi {

class AudioResampler {
 public:
  static constexpr int halfTaps = 32;  // input samples either side of the output's position

  // Makes the window every kernel shares (a few milliseconds, once a
  // process), so that no capture pays for it. Thread-safe.
  static void prepare();

  // Input samples queued past the read position: what the next outputs can
  // use, less the taps they need ahead.
  double queued() const { return double(input.size()) - position - halfTaps; }
  void push(const float* samples, size_t count);
  // Drops input so that `keep` samples stay queued.
  void trimTo(double keep);
  // The filter for one cutoff, in cycles per input sample (at most 0.5),
  // shared by the channels; made again only when the rates change.
  struct Kernel {
    explicit Kernel(double cutoff);
    double cutoff;
    std::vector<float> table;  // the windowed sinc at 1/512 of a sample, over the 64 taps
  };

  // Writes `count` outputs, each `step` input samples after the previous
  // one. False, writing nothing, when the input does not reach that far.
  bool pull(float* out, size_t count, double step, const Kernel& kernel);
  // Moves on as pull() would, computing nothing: a channel nobody hears.
  bool skip(size_t count, double step);
  void clear();

 private:
  std::vector<float> input;  // with halfTaps of history before `position`
  double position = halfTaps;
};

}  // namespace kestrel::ndi
