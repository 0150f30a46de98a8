#include "AudioResampler.h"

#include <algorithm>
#include <cmath>

namespace kestrel::ndi {

namespace {

constexpr int phases = 512;
constexpr int taps = 2 * AudioResampler::halfTaps;
constexpr double beta = 8.6;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

double kaiser(double t) {
  const double r = t / AudioResampler::halfTaps;
  return besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(beta);
}

constexpr double pi = 3.14159265358979323846;

// The window at every table point, the same for every cutoff: made once, so
// that a new kernel (a new rate) costs a capture little.
const std::vector<double>& windowTable() {
  static const std::vector<double> table = [] {
    std::vector<double> out(size_t(taps * phases + 2));
    for (size_t i = 0; i < out.size(); ++i) out[i] = kaiser(double(i) / phases - AudioResampler::halfTaps);
    return out;
  }();
  return table;
}

}  // namespace

void AudioResampler::prepare() { windowTable(); }

AudioResampler::Kernel::Kernel(double cutoffIn) : cutoff(cutoffIn), table(size_t(taps * phases + 2)) {
  const double gain = 2 * cutoff;
  const std::vector<double>& window = windowTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const double t = double(i) / phases - halfTaps;
    const double arg = gain * pi * t;
    const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(arg) / arg;
    table[i] = float(gain * sinc * window[i]);
  }
}

void AudioResampler::push(const float* samples, size_t count) {
  if (input.empty()) input.assign(size_t(halfTaps), 0.0f);  // silence before the first sample
  // Compact once the consumed part outgrows what is left.
  const size_t consumed = size_t(position) - halfTaps;
  if (consumed > 4096 && consumed > input.size() / 2) {
    input.erase(input.begin(), input.begin() + std::ptrdiff_t(consumed));
    position -= double(consumed);
  }
  input.insert(input.end(), samples, samples + count);
}

void AudioResampler::trimTo(double keep) {
  const double drop = queued() - keep;
  if (drop > 0) position += std::floor(drop);
}

bool AudioResampler::pull(float* out, size_t count, double step, const Kernel& kernel) {
  if (count == 0) return true;
  if (position + step * double(count - 1) + halfTaps >= double(input.size())) return false;
  const float* table = kernel.table.data();
  double p = position;
  for (size_t n = 0; n < count; ++n, p += step) {
    const size_t base = size_t(p);
    // Tap k (input base+k) sits at t = k - frac from the position; its
    // table index is (t + halfTaps) * phases, stepping by phases per tap.
    const double x = (double(base) - p + 1) * phases;  // t for k = -halfTaps+1, shifted by halfTaps
    const size_t at = size_t(x);
    const float f = float(x - double(at));
    const float* in = input.data() + base - halfTaps + 1;
    float sum = 0;
    for (int k = 0; k < taps; ++k) {
      const float* h = table + at + size_t(k) * phases;
      sum += in[k] * (h[0] + (h[1] - h[0]) * f);
    }
    out[n] = sum;
  }
  position = p;
  return true;
}

bool AudioResampler::skip(size_t count, double step) {
  if (count == 0) return true;
  if (position + step * double(count - 1) + halfTaps >= double(input.size())) return false;
  position += step * double(count);
  return true;
}

void AudioResampler::clear() {
  input.clear();
  position = halfTaps;
}

}  // namespace kestrel::ndi
