// Time per frame of each pixel kernel at 1080p and 4K, measured in the same
// run as the same kernel on the scalar rows (its reference), memcpy of the
// kernel's output size, and libyuv's routine for the same job (a speed
// reference only: its colour arithmetic differs). Runs are interleaved at
// random so drift of the machine spreads over all four.
//
//   kestrel-kernel-bench [google benchmark flags]
//
// After Google Benchmark's own table it prints a summary table and one line
// per kernel and size:
//   kernel=NAME size=WxH ns=N scalar_ns=S memcpy_ns=M libyuv_ns=L
// (medians over the repetitions; L empty where libyuv has no counterpart).
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Converter.h"
#include "PixelKernels.h"
#include "PlanarConversion.h"
#include "kernels/KernelDispatch.h"

namespace {

struct Size {
  uint32_t width;
  uint32_t height;
};

const Size sizes[] = {{1920, 1080}, {3840, 2160}};

// Source, destination and libyuv's intermediate ARGB picture, large enough
// for 4 bytes per pixel at the largest size, filled once before timing so no
// page is first touched inside a measurement.
struct Buffers {
  std::vector<uint8_t> src, dst, argb;
  Buffers() {
    const size_t bytes = size_t{4} * 3840 * 2160;
    src.resize(bytes / 2 * 3);  // PA16: six bytes a pixel
    dst.resize(bytes, 1);
    argb.resize(bytes, 1);
    std::mt19937 random(7);
    for (uint8_t& b : src) {
      b = static_cast<uint8_t>(random());
    }
  }
};

Buffers& buffers() {
  static Buffers instance;
  return instance;
}

using Run = void (*)(Buffers& b, uint32_t width, uint32_t height);

using kestrel::pixel::PlanarConversion;

// A packed picture of a planar FourCC at the start of `src`, as a receiver holds it.
PlanarConversion::Source planarSource(const Buffers& b, PlanarConversion::Chroma chroma, uint32_t w,
                                      uint32_t h, bool alpha = false) {
  PlanarConversion::Source s;
  s.chroma = chroma;
  s.width = w;
  s.height = h;
  s.y = b.src.data();
  const size_t luma = size_t{w} * h;
  switch (chroma) {
    case PlanarConversion::Chroma::uyvy:  // UYVA
      s.yStrideBytes = 2 * size_t{w};
      s.alpha = alpha ? b.src.data() + 2 * luma : nullptr;
      s.alphaStrideBytes = w;
      break;
    case PlanarConversion::Chroma::nv12:
      s.yStrideBytes = s.chromaStrideBytes = w;
      s.cb = b.src.data() + luma;
      break;
    case PlanarConversion::Chroma::i420:
      s.yStrideBytes = w;
      s.chromaStrideBytes = w / 2;
      s.cb = b.src.data() + luma;
      s.cr = s.cb + luma / 4;
      break;
    case PlanarConversion::Chroma::p216:
      s.yStrideBytes = s.chromaStrideBytes = 2 * size_t{w};
      s.cb = b.src.data() + 2 * luma;
      s.alpha = alpha ? b.src.data() + 4 * luma : nullptr;
      s.alphaStrideBytes = 2 * size_t{w};
      s.alpha16 = true;
      break;
  }
  return s;
}

struct Kernel {
  const char* name;
  uint32_t dstPixelBytes;
  Run ours;
  Run libyuv;  // null: no counterpart
};

const Kernel kernels[] = {
    {"convertUYVY2RGB", 3,
     [](Buffers& b, uint32_t w, uint32_t h) {
       Converter::convertUYVY2RGB(b.src.data(), b.dst.data(), w, h, 2 * w);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::UYVYToARGB(b.src.data(), 2 * w, b.argb.data(), 4 * w, w, h);
       libyuv::ARGBToRGB24(b.argb.data(), 4 * w, b.dst.data(), 3 * w, w, h);
     }},
    {"copyBGRX2BGR", 3,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::copyBGRX2BGR(b.src.data(), 4 * w, b.dst.data(), w, h);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::ARGBToRGB24(b.src.data(), 4 * w, b.dst.data(), 3 * w, w, h);
     }},
    {"expandBGR2BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::expandBGR2BGRX(b.src.data(), b.dst.data(), size_t{w} * h);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::RGB24ToARGB(b.src.data(), 3 * w, b.dst.data(), 4 * w, w, h);
     }},
    {"convertUYVY2BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2BGRX(b.src.data(), 2 * w, b.dst.data(), w, h);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::UYVYToARGB(b.src.data(), 2 * w, b.dst.data(), 4 * w, w, h);
     }},
    {"convertUYVY2RGBX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2RGBX(b.src.data(), 2 * w, b.dst.data(), w, h);
     },
     nullptr},
    {"copyReversedChannels3", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::copyReversedChannels(b.src.data() + 2, 3 * ptrdiff_t{w}, 3, b.dst.data(), w, h);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::RAWToARGB(b.src.data(), 3 * w, b.dst.data(), 4 * w, w, h);
     }},
    {"copyReversedChannels4", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::copyReversedChannels(b.src.data() + 3, 4 * ptrdiff_t{w}, 4, b.dst.data(), w, h);
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::BGRAToARGB(b.src.data(), 4 * w, b.dst.data(), 4 * w, w, h);
     }},
    {"copyBGRA2BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::copyBGRA2BGRX(b.src.data(), 4 * ptrdiff_t{w}, b.dst.data(), w, h);
     },
     nullptr},
    {"copyBGRA", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       kestrel::pixel::copyBGRA(b.src.data(), 4 * w, b.dst.data(), w, h);
     },
     nullptr},
    // A receiver's conversions of the planar FourCCs (ColorConversion).
    {"NV12 to BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toPixels(planarSource(b, PlanarConversion::Chroma::nv12, w, h), false, b.dst.data());
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       libyuv::NV12ToARGB(b.src.data(), w, b.src.data() + size_t{w} * h, w, b.dst.data(), 4 * w, w, h);
     }},
    {"NV12 to UYVY", 2,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toUYVY(planarSource(b, PlanarConversion::Chroma::nv12, w, h), b.dst.data());
     },
     nullptr},
    {"I420 to BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toPixels(planarSource(b, PlanarConversion::Chroma::i420, w, h), false, b.dst.data());
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       const uint8_t* u = b.src.data() + size_t{w} * h;
       libyuv::I420ToARGB(b.src.data(), w, u, w / 2, u + size_t{w} * h / 4, w / 2, b.dst.data(), 4 * w, w, h);
     }},
    {"I420 to UYVY", 2,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toUYVY(planarSource(b, PlanarConversion::Chroma::i420, w, h), b.dst.data());
     },
     [](Buffers& b, uint32_t w, uint32_t h) {
       const uint8_t* u = b.src.data() + size_t{w} * h;
       libyuv::I420ToUYVY(b.src.data(), w, u, w / 2, u + size_t{w} * h / 4, w / 2, b.dst.data(), 2 * w, w, h);
     }},
    {"P216 to BGRX", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toPixels(planarSource(b, PlanarConversion::Chroma::p216, w, h), false, b.dst.data());
     },
     [](Buffers& b, uint32_t w, uint32_t h) {  // P210: the same planes, 10 significant bits
       const auto* y = reinterpret_cast<const uint16_t*>(b.src.data());
       libyuv::P210ToARGBMatrix(y, w, y + size_t{w} * h, w, b.dst.data(), 4 * w, &libyuv::kYuvI601Constants,
                                w, h);
     }},
    {"P216 to UYVY", 2,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toUYVY(planarSource(b, PlanarConversion::Chroma::p216, w, h), b.dst.data());
     },
     nullptr},
    {"PA16 to BGRA", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toPixels(planarSource(b, PlanarConversion::Chroma::p216, w, h, true), false,
                                  b.dst.data());
     },
     nullptr},
    {"UYVA to BGRA", 4,
     [](Buffers& b, uint32_t w, uint32_t h) {
       PlanarConversion::toPixels(planarSource(b, PlanarConversion::Chroma::uyvy, w, h, true), false,
                                  b.dst.data());
     },
     nullptr},
};

enum Contender { ours, scalarReference, memcpyReference, libyuvReference };
const char* const contenderNames[] = {"kestrel", "scalar", "memcpy", "libyuv"};

std::string benchmarkName(const Kernel& kernel, const Size& size, Contender contender) {
  return std::string(kernel.name) + "/" + std::to_string(size.width) + "x" + std::to_string(size.height) +
         "/" + contenderNames[contender];
}

void runFrames(benchmark::State& state, const Kernel* kernel, Size size, Contender contender) {
  Buffers& b = buffers();
  const size_t dstBytes = size_t{kernel->dstPixelBytes} * size.width * size.height;
  const kestrel::pixel::Isa isa =
      contender == scalarReference ? kestrel::pixel::Isa::C : kestrel::pixel::defaultIsa();
  kestrel::pixel::selectIsa(isa);
  for (auto _ : state) {
    switch (contender) {
      case ours:
      case scalarReference:
        kernel->ours(b, size.width, size.height);
        break;
      case memcpyReference:
        std::memcpy(b.dst.data(), b.src.data(), dstBytes);
        break;
      case libyuvReference:
        kernel->libyuv(b, size.width, size.height);
        break;
    }
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  kestrel::pixel::selectIsa(kestrel::pixel::defaultIsa());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dstBytes));
}

// Keeps the median of every benchmark while the console shows everything.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        mediansNs[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> mediansNs;
};

void printSummary(const std::map<std::string, double>& mediansNs) {
  auto find = [&](const std::string& name) {
    // Aggregate names carry the "/real_time" suffix of UseRealTime.
    auto it = mediansNs.find(name + "/real_time");
    return it == mediansNs.end() ? -1.0 : it->second;
  };
  std::printf("\nrow set: %s against the scalar rows; GB/s counts output bytes; medians per frame\n",
              kestrel::pixel::isaName(kestrel::pixel::defaultIsa()));
  std::printf("%-21s %-10s %8s %8s %9s %9s %10s %9s %9s %9s\n", "kernel", "size", "ms", "GB/s", "scalar ms",
              "x scalar", "memcpy ms", "x memcpy", "libyuv ms", "libyuv/x");
  std::vector<std::string> lines;
  for (const Kernel& kernel : kernels) {
    for (const Size& size : sizes) {
      const double ns = find(benchmarkName(kernel, size, ours));
      const double scalarNs = find(benchmarkName(kernel, size, scalarReference));
      const double memcpyNs = find(benchmarkName(kernel, size, memcpyReference));
      const double libyuvNs = kernel.libyuv ? find(benchmarkName(kernel, size, libyuvReference)) : -1.0;
      if (ns < 0 || scalarNs < 0 || memcpyNs < 0) {
        continue;  // filtered out
      }
      const double bytes = static_cast<double>(kernel.dstPixelBytes) * size.width * size.height;
      const std::string sizeText = std::to_string(size.width) + "x" + std::to_string(size.height);
      char libyuvMs[16] = "-", libyuvRatio[16] = "-";
      if (libyuvNs >= 0) {
        std::snprintf(libyuvMs, sizeof libyuvMs, "%.3f", libyuvNs / 1e6);
        std::snprintf(libyuvRatio, sizeof libyuvRatio, "%.2f", libyuvNs / ns);
      }
      std::printf("%-21s %-10s %8.3f %8.2f %9.3f %9.2f %10.3f %9.2f %9s %9s\n", kernel.name, sizeText.c_str(),
                  ns / 1e6, bytes / ns, scalarNs / 1e6, scalarNs / ns, memcpyNs / 1e6, ns / memcpyNs,
                  libyuvMs, libyuvRatio);
      char line[256];
      std::snprintf(line, sizeof line,
                    "kernel=%s size=%s ns=%.0f scalar_ns=%.0f memcpy_ns=%.0f libyuv_ns=", kernel.name,
                    sizeText.c_str(), ns, scalarNs, memcpyNs);
      std::string text = line;
      if (libyuvNs >= 0) {
        text += std::to_string(static_cast<long long>(libyuvNs + 0.5));
      }
      lines.push_back(text);
    }
  }
  std::printf("\n");
  for (const std::string& text : lines) {
    std::printf("%s\n", text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so flags given on the command line override them.
  std::vector<std::string> defaults = {"--benchmark_repetitions=15", "--benchmark_min_time=0.1",
                                       "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true"};
  std::vector<char*> args = {argv[0]};
  for (std::string& flag : defaults) {
    args.push_back(flag.data());
  }
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  buffers();
  for (const Kernel& kernel : kernels) {
    for (const Size& size : sizes) {
      for (Contender contender : {ours, scalarReference, memcpyReference, libyuvReference}) {
        if (contender == libyuvReference && kernel.libyuv == nullptr) {
          continue;
        }
        benchmark::RegisterBenchmark(benchmarkName(kernel, size, contender).c_str(), runFrames, &kernel, size,
                                     contender)
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
      }
    }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter.mediansNs);
  benchmark::Shutdown();
  return 0;
}
