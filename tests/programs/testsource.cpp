// kestrel-testsource: publishes a named source with the moving test pattern of
// TestPattern.h, optionally with a sine tone and a metadata frame per video
// frame, for a bounded time or number of frames. Written only against the C
// operations of NDIlib.h, so it runs on the project's library and the vendor's.
// The C tests' publisher too: --need-receiver makes its exit status say
// whether a receiver came, and ends the run when the last one leaves.
#include <NDIlib.h>
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestPattern.h"

namespace {

constexpr char usage[] =
    "usage: kestrel-testsource [options]\n"
    "Publishes a source with a moving test pattern until a time or frame limit.\n"
    "  --name NAME             sender name (listed as \"HOST (NAME)\"); default \"kestrel test source\"\n"
    "  --groups GROUPS         comma-separated groups; default public\n"
    "  --format FOURCC         UYVY, BGRX, BGRA, RGBX or RGBA; default BGRA\n"
    "  --width W --height H    picture size in pixels; default 1920x1080 (UYVY: W even)\n"
    "  --stride-pad BYTES      rows this many bytes longer than the picture's; default 0\n"
    "  --rate N/D              frame rate, e.g. 30000/1001 or 60; default 30000/1001\n"
    "  --unclocked             send as fast as the library takes frames\n"
    "  --seconds S             stop after S seconds of sending\n"
    "  --frames N              stop after N video frames\n"
    "                          (with neither limit: 10 seconds)\n"
    "  --audio                 also send a 48 kHz stereo sine, planar float, per video frame\n"
    "  --metadata              also send a metadata frame per video frame\n"
    "  --wait-connection S     wait up to S seconds for a receiver before sending\n"
    "  --need-receiver         no receiver within --wait-connection fails the run (status 1),\n"
    "                          and sending ends once every receiver has gone\n"
    "  --help                  this text\n"
    "Byte i of row y of frame f is (f + i + 3y + 29(i>>8) + 53(y>>8)) mod 256, X bytes 255.\n";

constexpr double defaultSeconds = 10.0;
constexpr int audioRate = 48000;
constexpr int audioChannels = 2;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct Options {
  std::string name = "kestrel test source";
  std::string groups;
  uint32_t fourCC = KESTREL_FOURCC_BGRA;
  std::string formatName = "BGRA";
  int width = 1920;
  int height = 1080;
  int stridePad = 0;
  int rateN = 30000;
  int rateD = 1001;
  bool clocked = true;
  std::optional<double> seconds;
  std::optional<long> frames;
  bool audio = false;
  bool metadata = false;
  double waitConnectionSeconds = 0;
  bool needReceiver = false;
};

bool parseLong(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) return false;
  out = value;
  return true;
}

bool parseSeconds(const char* text, double& out) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 86400) return false;
  out = value;
  return true;
}

bool parseRate(const std::string& text, int& rateN, int& rateD) {
  long n = 0, d = 1;
  auto slash = text.find('/');
  if (!parseLong(text.substr(0, slash).c_str(), 1, 1000000, n)) return false;
  if (slash != std::string::npos && !parseLong(text.substr(slash + 1).c_str(), 1, 1000000, d)) return false;
  rateN = static_cast<int>(n);
  rateD = static_cast<int>(d);
  return true;
}

// Fills `options`; returns an exit status when the program should stop now.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  enum {
    optName = 256,
    optGroups,
    optFormat,
    optWidth,
    optHeight,
    optStridePad,
    optRate,
    optUnclocked,
    optSeconds,
    optFrames,
    optAudio,
    optMetadata,
    optWaitConnection,
    optNeedReceiver,
    optHelp
  };
  static const option longOptions[] = {
      {"name", required_argument, nullptr, optName},
      {"groups", required_argument, nullptr, optGroups},
      {"format", required_argument, nullptr, optFormat},
      {"width", required_argument, nullptr, optWidth},
      {"height", required_argument, nullptr, optHeight},
      {"stride-pad", required_argument, nullptr, optStridePad},
      {"rate", required_argument, nullptr, optRate},
      {"unclocked", no_argument, nullptr, optUnclocked},
      {"seconds", required_argument, nullptr, optSeconds},
      {"frames", required_argument, nullptr, optFrames},
      {"audio", no_argument, nullptr, optAudio},
      {"metadata", no_argument, nullptr, optMetadata},
      {"wait-connection", required_argument, nullptr, optWaitConnection},
      {"need-receiver", no_argument, nullptr, optNeedReceiver},
      {"help", no_argument, nullptr, optHelp},
      {nullptr, 0, nullptr, 0},
  };
  int opt, optionIndex = 0;
  while ((opt = getopt_long(argc, argv, "", longOptions, &optionIndex)) != -1) {
    const char* value = optarg;
    long number = 0;
    double seconds = 0;
    bool ok = true;
    switch (opt) {
      case optName:
        options.name = value;
        break;
      case optGroups:
        options.groups = value;
        break;
      case optFormat:
        options.fourCC = kestrelPatternFourCCFromName(value);
        options.formatName = value;
        ok = options.fourCC != 0;
        break;
      case optWidth:
        ok = parseLong(value, 1, 16384, number);
        options.width = static_cast<int>(number);
        break;
      case optHeight:
        ok = parseLong(value, 1, 16384, number);
        options.height = static_cast<int>(number);
        break;
      case optStridePad:
        ok = parseLong(value, 0, 4096, number);
        options.stridePad = static_cast<int>(number);
        break;
      case optRate:
        ok = parseRate(value, options.rateN, options.rateD);
        break;
      case optUnclocked:
        options.clocked = false;
        break;
      case optSeconds:
        ok = parseSeconds(value, seconds) && seconds > 0;
        options.seconds = seconds;
        break;
      case optFrames:
        ok = parseLong(value, 1, 1L << 40, number);
        options.frames = number;
        break;
      case optAudio:
        options.audio = true;
        break;
      case optMetadata:
        options.metadata = true;
        break;
      case optWaitConnection:
        ok = parseSeconds(value, options.waitConnectionSeconds);
        break;
      case optNeedReceiver:
        options.needReceiver = true;
        break;
      case optHelp:
        std::fputs(usage, stdout);
        return 0;
      default:  // getopt_long has named the option and what was wrong with it
        std::fputs(usage, stderr);
        return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "kestrel-testsource: bad value for --%s: %s\n%s", longOptions[optionIndex].name,
                   value, usage);
      return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "kestrel-testsource: unexpected argument %s\n%s", argv[optind], usage);
    return 2;
  }
  if (options.fourCC == KESTREL_FOURCC_UYVY && options.width % 2 != 0) {
    std::fprintf(stderr, "kestrel-testsource: UYVY needs an even width, not %d\n", options.width);
    return 2;
  }
  if (!options.seconds && !options.frames) options.seconds = defaultSeconds;
  return std::nullopt;
}

struct LibraryUse {
  bool ok = NDIlib_initialize();
  ~LibraryUse() {
    if (ok) NDIlib_destroy();
  }
};

struct SendDestroy {
  void operator()(NDIlib_send_instance_t sender) const { NDIlib_send_destroy(sender); }
};
using SendHandle = std::unique_ptr<NDIlib_send_instance_type, SendDestroy>;

// One planar block of a 440 Hz tone on the left and 660 Hz on the right,
// continuing from sample `firstSample`.
void fillTone(std::vector<float>& planar, int samples, int64_t firstSample) {
  const double frequencies[audioChannels] = {440.0, 660.0};
  for (int channel = 0; channel < audioChannels; ++channel) {
    float* dst = planar.data() + static_cast<size_t>(channel) * samples;
    for (int s = 0; s < samples; ++s) {
      double t = static_cast<double>(firstSample + s) / audioRate;
      dst[s] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * frequencies[channel] * t));
    }
  }
}

void shiftPattern(const std::vector<uint8_t>& firstFrame, uint8_t frameIndex, bool hasX, size_t rowBytes,
                  size_t strideBytes, std::vector<uint8_t>& dst) {
  for (size_t i = 0; i < firstFrame.size(); ++i) dst[i] = static_cast<uint8_t>(firstFrame[i] + frameIndex);
  if (hasX) {
    for (size_t row = 0; row < dst.size(); row += strideBytes)
      for (size_t i = 3; i < rowBytes; i += 4) dst[row + i] = 255;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto status = parseOptions(argc, argv, options)) return *status;

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  LibraryUse library;
  if (!library.ok) {
    std::fprintf(stderr, "kestrel-testsource: NDIlib_initialize failed\n");
    return 1;
  }
  NDIlib_send_create_t settings;
  settings.p_ndi_name = options.name.c_str();
  settings.p_groups = options.groups.empty() ? nullptr : options.groups.c_str();
  settings.clock_video = options.clocked;
  settings.clock_audio = false;  // the video clock already paces the loop
  SendHandle sender(NDIlib_send_create(&settings));
  if (!sender) {
    std::fprintf(stderr, "kestrel-testsource: cannot publish \"%s\"\n", options.name.c_str());
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  if (options.waitConnectionSeconds > 0) {
    auto until = Clock::now() + std::chrono::duration<double>(options.waitConnectionSeconds);
    while (!stopRequested && NDIlib_send_get_no_connections(sender.get(), 100) < 1 && Clock::now() < until) {
    }
  }
  if (NDIlib_send_get_no_connections(sender.get(), 0) < 1 && !stopRequested) {
    if (options.needReceiver) {
      std::fprintf(stderr, "kestrel-testsource: no receiver connected within %g s\n",
                   options.waitConnectionSeconds);
      return 1;
    }
    if (options.waitConnectionSeconds > 0)
      std::fprintf(stderr, "kestrel-testsource: no receiver after %g s; sending anyway\n",
                   options.waitConnectionSeconds);
  }

  const size_t rowBytes = kestrelPatternRowBytes(options.fourCC, static_cast<uint32_t>(options.width));
  const size_t strideBytes = rowBytes + static_cast<size_t>(options.stridePad);
  const size_t frameBytes = strideBytes * static_cast<size_t>(options.height);
  // The library may read the last frame's buffer until the next send, so the
  // frames take turns in two buffers.
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(frameBytes), std::vector<uint8_t>(frameBytes)};
  // Frame f is frame 0 with f added to every byte but the X bytes: one cheap
  // pass a frame instead of the pattern's formula per byte.
  std::vector<uint8_t> firstFrame(frameBytes);
  kestrelPatternFill(firstFrame.data(), options.fourCC, static_cast<uint32_t>(options.width),
                     static_cast<uint32_t>(options.height), strideBytes, 0);
  const bool hasX = kestrelPatternHasX(options.fourCC);

  NDIlib_video_frame_v2_t video;
  video.xres = options.width;
  video.yres = options.height;
  video.FourCC = static_cast<NDIlib_FourCC_video_type_e>(options.fourCC);
  video.frame_rate_N = options.rateN;
  video.frame_rate_D = options.rateD;
  video.picture_aspect_ratio = static_cast<float>(options.width) / static_cast<float>(options.height);
  video.frame_format_type = NDIlib_frame_format_type_progressive;
  video.line_stride_in_bytes = static_cast<int>(strideBytes);

  // Enough room for the longest block: samples per frame rounded up.
  const int maxSamples =
      static_cast<int>((static_cast<int64_t>(audioRate) * options.rateD + options.rateN - 1) /
                       options.rateN) +
      1;
  std::vector<float> planar(options.audio ? static_cast<size_t>(maxSamples) * audioChannels : 0);
  int64_t samplesSent = 0;
  long audioFrames = 0, metadataFrames = 0;

  const auto start = Clock::now();
  const auto stopAt = options.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*options.seconds))
                                      : Clock::time_point::max();
  long sent = 0;
  while (!stopRequested && (!options.frames || sent < *options.frames) && Clock::now() < stopAt) {
    std::vector<uint8_t>& buffer = buffers[sent % 2];
    shiftPattern(firstFrame, static_cast<uint8_t>(sent), hasX, rowBytes, strideBytes, buffer);
    video.p_data = buffer.data();
    NDIlib_send_send_video_async_v2(sender.get(), &video);
    ++sent;

    if (options.audio) {
      // Samples due by the end of this frame, so the tone keeps to the video rate.
      int64_t due = static_cast<int64_t>(sent) * audioRate * options.rateD / options.rateN;
      int samples = static_cast<int>(std::min<int64_t>(due - samplesSent, maxSamples));
      if (samples > 0) {
        fillTone(planar, samples, samplesSent);
        NDIlib_audio_frame_v2_t audio;
        audio.sample_rate = audioRate;
        audio.no_channels = audioChannels;
        audio.no_samples = samples;
        audio.p_data = planar.data();
        audio.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
        NDIlib_send_send_audio_v2(sender.get(), &audio);
        samplesSent += samples;
        ++audioFrames;
      }
    }
    if (options.metadata) {
      std::string text = "<kestrel_testsource frame=\"" + std::to_string(sent - 1) + "\"/>";
      NDIlib_metadata_frame_t metadata;
      metadata.length = static_cast<int>(text.size() + 1);
      metadata.p_data = text.data();
      NDIlib_send_send_metadata(sender.get(), &metadata);
      ++metadataFrames;
    }
    // The receiver leaves once it has what it wanted.
    if (options.needReceiver && NDIlib_send_get_no_connections(sender.get(), 0) < 1) break;
  }
  // Wait until the library no longer reads the last buffer before it goes.
  NDIlib_send_send_video_async_v2(sender.get(), nullptr);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sender.reset();

  std::printf(
      "kestrel-testsource: sent %ld video, %ld audio, %ld metadata frames in %.2f s as \"%s\" (%s %dx%d)\n",
      sent, audioFrames, metadataFrames, elapsed, options.name.c_str(), options.formatName.c_str(),
      options.width, options.height);
  return 0;
}
