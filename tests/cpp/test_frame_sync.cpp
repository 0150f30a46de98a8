// Frame sync's logic on simulated clocks: which video frame each call gets
// (VideoSync), the resampler's passband and stopband (AudioResampler), and
// the audio queue held near its target while the clocks drift (AudioSync).
// Simulated time lets a minute of drift run in well under a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "AudioResampler.h"
#include "AudioSync.h"
#include "VideoSync.h"

using kestrel::ndi::AudioResampler;
using kestrel::ndi::AudioSync;
using kestrel::ndi::VideoSync;

namespace {

constexpr double pi = 3.14159265358979323846;

// Frames at `sourceRate` arrive with up to 2 ms of network jitter; a caller
// at `callRate` (its calls up to 1 ms late) captures once a call for
// `seconds`. Returns the calls' times at which the frame shown did not
// advance by exactly one.
struct VideoRun {
  int calls = 0;
  int empty = 0;
  std::vector<double> repeats;
  std::vector<double> drops;
};

VideoRun runVideo(double sourceRate, double callRate, double seconds) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0, 0.002), late(0, 0.001);
  VideoSync sync;
  VideoRun run;
  const double sourceEpoch = 1000;  // the sender's clock differs from ours
  uint64_t nextFrame = 1;
  double nextArrival = jitter(random);
  uint64_t shown = 0;
  bool started = false;
  for (int call = 0; call < int(seconds * callRate); ++call) {
    const double now = 0.1 + call / callRate + late(random);
    while (nextArrival <= now) {
      const double sent = double(nextFrame - 1) / sourceRate;
      sync.add(nextFrame, sourceEpoch + sent, nextArrival, 1 / sourceRate);
      ++nextFrame;
      nextArrival = double(nextFrame - 1) / sourceRate + jitter(random);
    }
    const uint64_t id = sync.choose(now);
    sync.takeDiscarded();
    ++run.calls;
    if (id == 0) {
      ++run.empty;
      continue;
    }
    if (started && id == shown) run.repeats.push_back(now);
    if (started && id > shown + 1) run.drops.push_back(now);
    started = true;
    shown = id;
  }
  return run;
}

double smallestGap(const std::vector<double>& times) {
  double gap = 1e9;
  for (size_t i = 1; i < times.size(); ++i) gap = std::min(gap, times[i] - times[i - 1]);
  return gap;
}

TEST(VideoSync, DriftGivesEvenlySpacedRepeatsOrDrops) {
  struct Case {
    const char* name;
    double sourceRate;
    double callRate;
    int repeatsAbout;  // expected over 60 s: the rate difference
    int dropsAbout;
  };
  const Case cases[] = {
      {"59.94 frames/s at 60 calls/s", 60000.0 / 1001, 60, 4, 0},
      {"60 frames/s at 59.94 calls/s", 60, 60000.0 / 1001, 0, 4},
      {"the same rate", 60, 60, 0, 0},
      {"30 frames/s at 60 calls/s", 30, 60, 1800, 0},
      {"60 frames/s at 24 calls/s", 60, 24, 0, 1440},
  };
  for (const Case& c : cases) {
    const VideoRun run = runVideo(c.sourceRate, c.callRate, 60);
    std::printf("%s: %d calls, %d before the first frame, %zu repeats, %zu drops, closest %.1f s\n", c.name,
                run.calls, run.empty, run.repeats.size(), run.drops.size(),
                std::min(smallestGap(run.repeats), smallestGap(run.drops)));
    EXPECT_LE(run.empty, 2) << c.name;  // a frame on every call from the first arrival on
    EXPECT_NEAR(double(run.repeats.size()), c.repeatsAbout, 1) << c.name;
    EXPECT_NEAR(double(run.drops.size()), c.dropsAbout, 1) << c.name;
    if (c.repeatsAbout < 100 && c.dropsAbout < 100) {
      EXPECT_GT(smallestGap(run.repeats), 0.5) << c.name;
      EXPECT_GT(smallestGap(run.drops), 0.5) << c.name;
    }
  }
}

TEST(VideoSync, NewStreamIsShownAtOnce) {
  VideoSync sync;
  for (uint64_t id = 1; id <= 10; ++id) sync.add(id, 100 + id / 60.0, id / 60.0, 1 / 60.0);
  EXPECT_NE(sync.choose(11 / 60.0), 0u);
  // A restarted sender: its clock starts elsewhere; its first frames win.
  for (uint64_t id = 11; id <= 14; ++id) sync.add(id, 5 + id / 60.0, 0.2 + id / 60.0, 1 / 60.0);
  EXPECT_GE(sync.choose(0.2 + 15 / 60.0), 11u);
}

// A tone through the resampler: its gain and what else comes out, in dB.
struct ToneResult {
  double gainDb;
  double residualDb;  // everything but the tone, relative to it
};

ToneResult throughResampler(double inRate, double outRate, double hz, double trim = 0) {
  const size_t inCount = size_t(inRate);  // one second
  std::vector<float> in(inCount);
  for (size_t n = 0; n < inCount; ++n) in[n] = float(0.5 * std::sin(2 * pi * hz * n / inRate));
  AudioResampler r;
  r.push(in.data(), in.size());
  const double step = inRate / outRate * (1 + trim);
  const AudioResampler::Kernel kernel(0.5 * 0.917 * std::min(1.0, outRate / inRate));
  const size_t outCount = size_t((inCount - 200) / step);
  std::vector<float> out(outCount);
  EXPECT_TRUE(r.pull(out.data(), out.size(), step, kernel));
  // Output n sits at input position halfTaps + n*step (the history is silence).
  const double ratio = step * inRate;  // input samples per output, in Hz terms
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, yy = 0;
  const size_t from = 200, to = outCount - 200;
  for (size_t n = from; n < to; ++n) {
    const double t = (double(n) * step - AudioResampler::halfTaps) / inRate;
    const double s = std::sin(2 * pi * hz * t), c = std::cos(2 * pi * hz * t);
    ss += s * s, sc += s * c, cc += c * c, ys += out[n] * s, yc += out[n] * c, yy += double(out[n]) * out[n];
  }
  (void)ratio;
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  const double toneEnergy = a * ys + b * yc;
  const double amplitude = std::hypot(a, b);
  const double residual = std::max(yy - toneEnergy, 1e-30);
  return {20 * std::log10(amplitude / 0.5), 10 * std::log10(residual / std::max(toneEnergy, 1e-30))};
}

TEST(AudioResampler, PassbandFlatAndStopbandDown) {
  // 48 kHz from a source 0.1% fast: the tone stays, nothing else appears.
  for (double hz : {100.0, 1000.0, 10000.0, 20000.0}) {
    const ToneResult r = throughResampler(48048, 48000, hz);
    std::printf("48048 -> 48000 Hz, %6.0f Hz tone: gain %+.4f dB, rest %.1f dB\n", hz, r.gainDb,
                r.residualDb);
    EXPECT_NEAR(r.gainDb, 0, 0.01) << hz;
    EXPECT_LT(r.residualDb, -80) << hz;
  }
  // 48 kHz to 44.1 kHz: a tone above the new Nyquist frequency must not fold back.
  for (double hz : {1000.0, 18000.0}) {
    const ToneResult r = throughResampler(48000, 44100, hz);
    std::printf("48000 -> 44100 Hz, %6.0f Hz tone: gain %+.4f dB, rest %.1f dB\n", hz, r.gainDb,
                r.residualDb);
    EXPECT_NEAR(r.gainDb, 0, 0.01) << hz;
    EXPECT_LT(r.residualDb, -80) << hz;
  }
  {
    const size_t inCount = 48000;
    std::vector<float> in(inCount);
    for (size_t n = 0; n < inCount; ++n) in[n] = float(0.5 * std::sin(2 * pi * 23000 * n / 48000.0));
    AudioResampler r;
    r.push(in.data(), in.size());
    const double step = 48000.0 / 44100;
    const AudioResampler::Kernel kernel(0.5 * 0.917 * 44100 / 48000);
    std::vector<float> out(size_t((inCount - 200) / step));
    ASSERT_TRUE(r.pull(out.data(), out.size(), step, kernel));
    double yy = 0;
    for (size_t n = 200; n < out.size() - 200; ++n) yy += double(out[n]) * out[n];
    const double rms = std::sqrt(yy / double(out.size() - 400));
    const double db = 20 * std::log10(rms / (0.5 / std::sqrt(2.0)));
    std::printf("48000 -> 44100 Hz, 23000 Hz tone (above 22050): %.1f dB\n", db);
    EXPECT_LT(db, -80);
  }
}

// A source `speed` times 48 kHz sends a 1 kHz tone in chunks of 1600
// samples (arriving up to 5 ms late); a caller pulls 800 samples 60 times a
// second at 48 kHz. Returns the depth's range once settled and the output's
// largest step from one sample to the next.
struct AudioRun {
  double lowest = 1e9, highest = 0;
  double largestStep = 0;
  int silentCalls = 0;  // after the first sound
  double target = 0;
};

AudioRun runAudio(double speed, double seconds, double settleSeconds) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> late(0, 0.005);
  AudioSync sync;
  AudioRun run;
  const double sourceRate = 48000 * speed;  // the source's samples, in our seconds
  const int chunk = 1600;
  std::vector<float> planar(size_t(2 * chunk));
  std::vector<float> out(2 * 800);
  long sent = 0;
  double nextArrival = chunk / sourceRate + late(random);
  bool sounding = false;
  float previous = 0;
  for (int call = 0; call < int(seconds * 60); ++call) {
    const double now = call / 60.0;
    while (nextArrival <= now) {
      for (int n = 0; n < chunk; ++n) {
        const float v = float(0.5 * std::sin(2 * pi * 1000 * double(sent + n) / 48000));
        planar[size_t(n)] = v;
        planar[size_t(chunk + n)] = -v;
      }
      sync.push(planar.data(), 2, chunk, chunk, 48000);
      sent += chunk;
      nextArrival = double(sent + chunk) / sourceRate + late(random);
    }
    if (now >= settleSeconds) {
      const double depth = sync.queuedSeconds();  // as the pull finds it
      run.lowest = std::min(run.lowest, depth);
      run.highest = std::max(run.highest, depth);
    }
    sync.pull(out.data(), 48000, 2, 800);
    const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0; });
    if (sounding && silent) ++run.silentCalls;
    for (int n = 0; n < 800; ++n) {
      if (sounding || n > 0)
        run.largestStep = std::max(run.largestStep, double(std::fabs(out[size_t(n)] - previous)));
      previous = out[size_t(n)];
    }
    sounding = sounding || !silent;
  }
  run.target = sync.targetSeconds();
  return run;
}

TEST(AudioSync, HoldsTheQueueWithoutClicksWhileTheClocksDrift) {
  // The tone's own largest step from one sample to the next.
  const double toneSlope = 0.5 * 2 * pi * 1000 / 48000;
  struct Case {
    const char* name;
    double speed;
    double seconds;
  };
  const Case cases[] = {
      {"source 0.1% fast", 1.001, 60},
      {"source 0.1% slow", 0.999, 60},
      {"source 0.4% fast", 1.004, 30},
  };
  for (const Case& c : cases) {
    const AudioRun run = runAudio(c.speed, c.seconds, 10);
    std::printf(
        "%s for %.0f s: depth %.1f..%.1f ms after 10 s (target %.1f ms), largest step %.4f (tone %.4f)\n",
        c.name, c.seconds, run.lowest * 1e3, run.highest * 1e3, run.target * 1e3, run.largestStep, toneSlope);
    EXPECT_EQ(run.silentCalls, 0) << c.name;
    // The band: the target, give or take the dead band and 30 ms. The depth
    // swings by a chunk (33 ms) and the arrivals' jitter (5 ms) whatever the
    // controller does; the rest is the controller's error.
    const double band = AudioSync::deadBandSeconds + 0.030;
    EXPECT_GT(run.lowest, run.target - band) << c.name;
    EXPECT_LT(run.highest, run.target + band) << c.name;
    EXPECT_LT(run.largestStep, toneSlope * 1.02) << c.name;
  }
}

TEST(AudioSync, EqualClocksKeepTheToneExactAndLongPullsAreServed) {
  // The source's clock is the caller's: whatever the arrivals' jitter, the
  // output is the tone delayed by a fixed time, never a sample more or less
  // (a trimmed ratio would slide its phase), and no pull is short. So too
  // when the caller stalls for 200 ms and then catches up at once.
  struct Case {
    const char* name;
    int chunk;
    int pull;
    double stallSeconds;  // from 10 s on
  };
  const Case cases[] = {
      {"chunks of 1600, pulls of 800", 1600, 800, 0},
      {"chunks of 480, pulls of 2400", 480, 2400, 0},
      {"chunks of 1600, pulls of 800, a stalled caller", 1600, 800, 0.2},
  };
  const double w = 2 * pi * 997 / 48000;
  for (const Case& c : cases) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> late(0, 0.005);
    AudioSync sync;
    std::vector<float> chunk(size_t(c.chunk)), out(size_t(c.pull)), heard;
    long sent = 0;
    double nextArrival = double(c.chunk) / 48000 + late(random);
    const int calls = 20 * 48000 / c.pull;
    for (int call = 1; call <= calls; ++call) {
      double now = double(call) * c.pull / 48000;
      if (now >= 10 && now < 10 + c.stallSeconds) now = 10 + c.stallSeconds;
      while (nextArrival <= now) {
        for (int n = 0; n < c.chunk; ++n) chunk[size_t(n)] = float(0.5 * std::sin(w * double(sent + n)));
        sync.push(chunk.data(), 1, c.chunk, c.chunk, 48000);
        sent += c.chunk;
        nextArrival = double(sent + c.chunk) / 48000 + late(random);
      }
      sync.pull(out.data(), 48000, 1, c.pull);
      if (!heard.empty() || std::any_of(out.begin(), out.end(), [](float v) { return v != 0; }))
        heard.insert(heard.end(), out.begin(), out.end());
    }
    // The tone's amplitude and phase from its first 100 ms after the fade-in.
    const size_t from = 480, fit = 4800;
    ASSERT_GT(heard.size(), from + fit) << c.name;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = from; n < from + fit; ++n) {
      const double sn = std::sin(w * double(n)), cn = std::cos(w * double(n));
      ss += sn * sn, sc += sn * cn, cc += cn * cn, xs += heard[n] * sn, xc += heard[n] * cn;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double worst = 0;
    for (size_t n = from; n < heard.size(); ++n)
      worst =
          std::max(worst, std::fabs(heard[n] - (a * std::sin(w * double(n)) + b * std::cos(w * double(n)))));
    std::printf("%s: %.1f s heard, largest error %.2g\n", c.name, double(heard.size()) / 48000, worst);
    EXPECT_LT(worst, 1e-3) << c.name;  // 60 dB below the tone
  }
}

TEST(AudioSync, SilenceBeforeTheFirstAudioAndAfterRunningDry) {
  AudioSync sync;
  std::vector<float> out(2 * 480, 1.0f);
  sync.pull(out.data(), 48000, 2, 480);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
  std::vector<float> tone(4800, 0.25f);  // 100 ms of one channel, twice: over the target
  sync.push(tone.data(), 1, 4800, 4800, 48000);
  sync.push(tone.data(), 1, 4800, 4800, 48000);
  sync.pull(out.data(), 48000, 2, 480);
  EXPECT_GT(out[479], 0.2f);                  // faded in within 5 ms, on both channels (mono feeds both)
  EXPECT_FLOAT_EQ(out[479], out[480 + 479]);  // mono feeds both
  const double target = sync.targetSeconds();
  for (int i = 0; i < 20; ++i) sync.pull(out.data(), 48000, 2, 480);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
  // Running dry while audio still came means jitter: the next target is deeper.
  EXPECT_NEAR(sync.targetSeconds(), target + AudioSync::marginStepSeconds, 1e-9);
}

// Many channels at a high rate, or the wire's largest frame: what is held
// stays within its bound, the newest samples are the ones kept, and the
// target stays low enough to play even after the queue ran dry.
TEST(AudioSync, HoldsABoundedNewestPartAndStillPlays) {
  struct Case {
    const char* name;
    int rate, channels, chunkSamples;
  };
  const Case cases[] = {
      {"64 channels at 384 kHz, 10 ms chunks", 384000, 64, 3840},
      {"the wire's largest frame", 1000000, 64, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSync sync;
    // The part of a chunk that can be held is +0.5, the rest -0.5.
    const size_t held = AudioSync::heldSamplesLimit(c.channels);
    std::vector<float> chunk(size_t(c.channels) * size_t(c.chunkSamples));
    for (int k = 0; k < c.channels; ++k)
      for (int n = 0; n < c.chunkSamples; ++n)
        chunk[size_t(k) * size_t(c.chunkSamples) + size_t(n)] =
            size_t(c.chunkSamples - n) <= held ? 0.5f : -0.5f;
    auto pushChunk = [&] {
      sync.push(chunk.data(), c.channels, c.chunkSamples, c.chunkSamples, c.rate);
      EXPECT_LE(sync.queuedSeconds(), double(held) / c.rate + 1e-9);
    };
    std::vector<float> out(2 * 480);
    bool played = false;
    // Dry runs deepen the target: pull far faster than the source sends, then let it fill.
    for (int round = 0; round < 12 && !played; ++round) {
      for (int i = 0; i < 40; ++i) sync.pull(out.data(), 48000, 2, 480);
      for (int i = 0; i < 3; ++i) pushChunk();
      sync.pull(out.data(), 48000, 2, 480);
      played = round >= 10 && std::any_of(out.begin(), out.end(), [](float v) { return v != 0; });
    }
    EXPECT_LE(sync.targetSeconds(), double(held) / c.rate / 2 + 1e-9);
    ASSERT_TRUE(played) << "silent after the target deepened";
    // What plays is of a frame's newest samples, not of its start.
    EXPECT_GT(out[479], 0.25f);
  }
}

}  // namespace
