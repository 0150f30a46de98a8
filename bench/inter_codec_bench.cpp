// Chooses the inter-frame codec: natural content (tests/support/NaturalPicture.h,
// or the photograph mosaic of bench/codec_bench.py as a PPM) panned 7 pixels
// a frame, through OpenH264 (codec/interface/InterEncoder.h) and libvpx VP8 and VP9
// real-time (bench/VpxEncoder, candidates only) at a ladder of bitrates, beside the
// library's intra codec in the same run. Prints one line a run:
//   codec C target_kbps T mbit_s M psnr_min P psnr_median D encode_cpu_ms E
//   encode_ms W decode_cpu_ms DC lag_frames L
// and, per codec, the least Mbit/s whose least luma PSNR reaches 38 and 40 dB.
//
//   kestrel-inter-codec-bench [--frames N] [--ppm FILE] [--threads T] [--only CODEC]
#include <getopt.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CompressedFrame.h"
#include "InterDecoder.h"
#include "InterEncoder.h"
#include "NaturalPicture.h"
#include "Timing.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"
#include "VpxDecoder.h"
#include "VpxEncoder.h"

namespace {

// Both sides are even, so each 2x2 block of pixels gives exactly one chroma sample and the planes
// need no padding.
constexpr int width = 1920, height = 1080, fps = 60;

// Owns the three planes of one picture. view() only lends pointers to them, so a view must not
// outlive its Yuv or a resize of the vectors.
struct Yuv {
  std::vector<uint8_t> y, u, v;
  kestrel::codec::Picture420 view() const {
    kestrel::codec::Picture420 p;
    p.planes[0] = y.data(), p.planes[1] = u.data(), p.planes[2] = v.data();
    p.strides[0] = width, p.strides[1] = p.strides[2] = width / 2;
    p.width = width, p.height = height;
    return p;
  }
};

// BT.709 studio range; chroma the mean of each 2x2.
Yuv toYuv(const uint8_t* bgrx) {
  Yuv out{std::vector<uint8_t>(size_t(width) * height), std::vector<uint8_t>(size_t(width) * height / 4),
          std::vector<uint8_t>(size_t(width) * height / 4)};
  // Chroma is kept as float at full size first, so the mean of four pixels is rounded once and not
  // five times.
  std::vector<float> cb(size_t(width) * height), cr(cb.size());
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    const float b = bgrx[4 * i], g = bgrx[4 * i + 1], r = bgrx[4 * i + 2];
    // The bytes lie as B, G, R, X. Black gives luma 16 and white 16 + 219 = 235; the added 0.5
    // makes the cast round to nearest.
    const float ey = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    out.y[i] = uint8_t(std::clamp(16 + ey * 219 / 255 + 0.5f, 0.f, 255.f));
    // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which scale each difference to at
    // most 112 either side of 128. Pure blue has ey 18.4, a difference of 236.6 and so cb 240.
    cb[i] = 128 + (b - ey) * (224.f / 255 / 1.8556f), cr[i] = 128 + (r - ey) * (224.f / 255 / 1.5748f);
  }
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x) {
      // a is the top left pixel of the block and a + width the one below it. For x = 1, y = 1, a
      // is 3842 and o is 961.
      const size_t a = size_t(2 * y) * width + 2 * x, o = size_t(y) * (width / 2) + x;
      out.u[o] = uint8_t((cb[a] + cb[a + 1] + cb[a + width] + cb[a + width + 1]) / 4 + 0.5f);
      out.v[o] = uint8_t((cr[a] + cr[a + 1] + cr[a + width] + cr[a + width + 1]) / 4 + 0.5f);
    }
  return out;
}

// Compares luma only. `a` is packed at `width` bytes a row, while `b` comes from a decoder whose
// rows may be padded, hence its own stride.
double planePsnr(const uint8_t* a, const uint8_t* b, int bStride) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double d = double(a[size_t(y) * width + x]) - b[size_t(y) * bStride + x];
      sum += d * d;
    }
  // Equal planes would divide by zero, so they count as 99 dB. A plane off by one at every pixel
  // gives 48.13 dB. The product starts with doubles, as it would overflow an int.
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}

// The result of one codec at one setting. The times are medians in milliseconds a picture, and lag
// counts the pictures for which the encoder returned false.
struct Run {
  double mbit = 0, psnrMin = 99, psnrMedian = 0, encodeCpu = 0, encodeWall = 0, decodeCpu = 0;
  int lag = 0;
};

void print(const char* codec, int kbps, const Run& r) {
  std::printf(
      "codec %s target_kbps %d mbit_s %.1f psnr_min %.2f psnr_median %.2f encode_cpu_ms %.2f encode_ms %.2f "
      "decode_cpu_ms %.2f lag_frames %d\n",
      codec, kbps, r.mbit, r.psnrMin, r.psnrMedian, r.encodeCpu, r.encodeWall, r.decodeCpu, r.lag);
  // Flushed so that a finished run shows at once even when the output goes to a pipe or file.
  std::fflush(stdout);
}

// Each run makes its own encoder and decoder, so no rate control state or reference picture
// carries over from the bitrate before.
Run runVpx(kestrel::bench::VpxCodec codec, int kbps, int threads, const std::vector<Yuv>& frames) {
  kestrel::bench::VpxEncoder encoder({codec, width, height, fps, kbps, threads, 8});
  kestrel::bench::VpxDecoder decoder(codec, width, height, threads);
  std::vector<uint8_t> payload;
  std::vector<double> psnr, enc, encWall, dec;
  double bytes = 0;
  Run r;
  for (size_t k = 0; k < frames.size(); ++k) {
    bool key = false;
    double c = cpuMs(), w = wallMs();
    // A failed encode leaves the payload empty: it adds no bytes, decode() refuses its zero size,
    // and the picture scores 0 dB below.
    if (!encoder.encode(frames[k].view(), k == 0, payload, key)) ++r.lag;  // no payload for this picture
    // CPU time sums all threads, so it can exceed the wall time beside it.
    enc.push_back(cpuMs() - c), encWall.push_back(wallMs() - w);
    bytes += double(payload.size());
    kestrel::codec::Picture420 out;
    c = cpuMs();
    if (!decoder.decode(payload.data(), payload.size(), out)) {
      // A picture that cannot be shown pulls the run's minimum to 0, so this bitrate cannot count
      // as reaching 38 or 40 dB. Its decode time is left out of the median.
      psnr.push_back(0);
      continue;
    }
    dec.push_back(cpuMs() - c);
    // The planes belong to the decoder and last until its next call, so they are compared now,
    // after the clock was read.
    psnr.push_back(planePsnr(frames[k].y.data(), out.planes[0], out.strides[0]));
  }
  // The rate the stream would have at 60 pictures a second: 2000000 bytes over 64 pictures are 15
  // Mbit/s.
  r.mbit = bytes * 8 * fps / double(frames.size()) / 1e6;
  r.psnrMin = *std::min_element(psnr.begin(), psnr.end());
  r.psnrMedian = median(psnr), r.encodeCpu = median(enc), r.encodeWall = median(encWall),
  r.decodeCpu = median(dec);
  return r;
}

// Follows the same steps as runVpx(), except that the time of a decode that shows nothing also
// enters the median.
Run runOpenH264(int kbps, int threads, const std::vector<Yuv>& frames) {
  kestrel::codec::InterEncoder encoder({width, height, fps, kbps, threads});
  kestrel::codec::InterDecoder decoder(width, height);
  std::vector<uint8_t> payload;
  std::vector<double> psnr, enc, encWall, dec;
  double bytes = 0;
  Run r;
  for (size_t k = 0; k < frames.size(); ++k) {
    bool key = false;
    double c = cpuMs(), w = wallMs();
    if (!encoder.encode(frames[k].view(), k == 0, payload, key)) ++r.lag;
    enc.push_back(cpuMs() - c), encWall.push_back(wallMs() - w);
    bytes += double(payload.size());
    kestrel::codec::Picture420 out;
    c = cpuMs();
    const bool shown = decoder.decode(payload.data(), payload.size(), out);
    dec.push_back(cpuMs() - c);
    psnr.push_back(shown ? planePsnr(frames[k].y.data(), out.planes[0], out.strides[0]) : 0);
  }
  r.mbit = bytes * 8 * fps / double(frames.size()) / 1e6;
  r.psnrMin = *std::min_element(psnr.begin(), psnr.end());
  r.psnrMedian = median(psnr), r.encodeCpu = median(enc), r.encodeWall = median(encWall),
  r.decodeCpu = median(dec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 64, threads = 4;
  std::string ppm, only;
  const option options[] = {{"only", required_argument, nullptr, 'o'},
                            {"frames", required_argument, nullptr, 'n'},
                            {"ppm", required_argument, nullptr, 'p'},
                            {"threads", required_argument, nullptr, 't'},
                            {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "n:p:t:o:", options, nullptr)) != -1;) {
    if (c == 'n')
      frames = std::max(2, std::atoi(optarg));
    else if (c == 'p')
      ppm = optarg;
    else if (c == 'o')
      only = optarg;
    else if (c == 't')
      threads = std::max(1, std::atoi(optarg));
    else
      return 2;
  }
  const NaturalPicture picture(width, height, ppm);
  const size_t stride = size_t(width) * 4;
  // Every picture is made before the first codec runs, so all codecs see the same input and none
  // is timed while it is drawn. 64 pictures take about 531 MB here and 199 MB more as Yuv.
  std::vector<std::vector<uint8_t>> bgrx(size_t(frames), std::vector<uint8_t>(stride * height));
  std::vector<Yuv> yuv;
  for (int k = 0; k < frames; ++k) {
    picture.frame(k, false, bgrx[size_t(k)].data(), stride);
    yuv.push_back(toYuv(bgrx[size_t(k)].data()));
  }
  // The intra codec on the same frames, its PSNR on BGRX luma as its own benchmark does.
  for (int quality : {80, 90, 95}) {
    kestrel::codec::VideoEncoder encoder({quality, 0});
    kestrel::codec::VideoDecoder decoder;
    std::vector<uint8_t> payload, decoded(stride * height);
    std::vector<double> psnr, enc, encWall, dec;
    double bytes = 0;
    for (int k = 0; k < frames; ++k) {
      const kestrel::codec::SourcePicture in{bgrx[size_t(k)].data(), stride,
                                             kestrel::codec::CompressedFrame::fourCCBGRX, width, height};
      double c = cpuMs(), w = wallMs();
      // A failure of the intra codec ends the program, while the inter codecs' failures are scored
      // as 0 dB.
      if (!encoder.encode(in, payload)) return 3;
      enc.push_back(cpuMs() - c), encWall.push_back(wallMs() - w);
      bytes += double(payload.size());
      c = cpuMs();
      // A result that tests true means failure here, the opposite of the inter decoders.
      if (decoder.decode(payload.data(), payload.size(), kestrel::codec::CompressedFrame::fourCCBGRX,
                         decoded.data(), stride, decoded.size()))
        return 4;
      dec.push_back(cpuMs() - c);
      psnr.push_back(lumaPsnr(bgrx[size_t(k)].data(), decoded.data(), width, height, stride));
    }
    Run r;
    r.mbit = bytes * 8 * fps / frames / 1e6;
    r.psnrMin = *std::min_element(psnr.begin(), psnr.end());
    r.psnrMedian = median(psnr), r.encodeCpu = median(enc), r.encodeWall = median(encWall),
    r.decodeCpu = median(dec);
    // The intra codec is set by quality and has no target rate, so 0 is printed for it.
    print(("intra-q" + std::to_string(quality)).c_str(), 0, r);
  }
  // Must stay in rising order: the summary takes the first rung that reaches a quality as the
  // cheapest.
  const std::vector<int> ladder = {2000, 3000, 4000, 6000, 8000, 12000, 16000, 25000};
  const std::vector<std::pair<const char*, std::function<Run(int)>>> candidates = {
      {"vp8", [&](int kbps) { return runVpx(kestrel::bench::VpxCodec::vp8, kbps, threads, yuv); }},
      {"vp9", [&](int kbps) { return runVpx(kestrel::bench::VpxCodec::vp9, kbps, threads, yuv); }},
      {"openh264", [&](int kbps) { return runOpenH264(kbps, threads, yuv); }},
  };
  for (const auto& [name, run] : candidates) {
    // Compares the text, as only is a std::string. The intra runs above are printed whatever name
    // was asked for.
    if (!only.empty() && only != name) continue;
    double at38 = 0, at40 = 0;
    for (int kbps : ladder) {
      const Run r = run(kbps);
      print(name, kbps, r);
      // Zero stands for not reached yet, and is what the summary shows if no rung gets there. The
      // rate kept is the measured one, not the target.
      if (!at38 && r.psnrMin >= 38) at38 = r.mbit;
      if (!at40 && r.psnrMin >= 40) at40 = r.mbit;
    }
    std::printf("summary %s mbit_at_38 %.1f mbit_at_40 %.1f\n", name, at38, at40);
  }
  return 0;
}
