// The codec alone, in this process: natural content (tests/support/NaturalPicture.h,
// or a photograph mosaic from bench/codec_bench.py as a PPM) through the
// encoder and decoder at each size asked, against a plain copy of the same
// frame as the reference measured in the same run. Prints one line a size:
//   size WxH fourcc F frames N kbit_per_frame B psnr_min P psnr_median M
//   encode_ms E encode_cpu_ms EC decode_ms D decode_cpu_ms DC copy_ms C
//   preview_kbit_per_frame PB preview_encode_ms PE threads T
//
//   kestrel-codec-bench [--frames N] [--ppm FILE] [--quality Q] WxH[:FOURCC] ...
#include <getopt.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BandWorkers.h"
#include "CompressedFrame.h"
#include "NaturalPicture.h"
#include "Timing.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"

int main(int argc, char** argv) {
  int frames = 8, quality = 80;
  std::string ppm;
  const option options[] = {{"frames", required_argument, nullptr, 'n'},
                            {"ppm", required_argument, nullptr, 'p'},
                            {"quality", required_argument, nullptr, 'q'},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "n:p:q:h", options, nullptr)) != -1;) {
    if (c == 'n')
      frames = std::max(1, std::atoi(optarg));
    else if (c == 'p')
      ppm = optarg;
    else if (c == 'q')
      quality = std::atoi(optarg);
    else {
      std::printf("usage: kestrel-codec-bench [--frames N] [--ppm FILE] [--quality Q] WxH[:BGRA] ...\n");
      return c == 'h' ? 0 : 2;
    }
  }
  for (int i = optind; i < argc; ++i) {
    int width = 0, height = 0;
    char fourCCText[5] = "BGRX";
    if (std::sscanf(argv[i], "%dx%d:%4s", &width, &height, fourCCText) < 2 || width <= 0 || height <= 0)
      return 2;
    const uint32_t fourCC = std::strcmp(fourCCText, "BGRA") == 0
                                ? kestrel::codec::CompressedFrame::fourCCBGRA
                                : kestrel::codec::CompressedFrame::fourCCBGRX;
    std::fprintf(stderr, "%dx%d %s: making content\n", width, height, fourCCText);
    const NaturalPicture picture(width, height, ppm);
    const size_t stride = size_t(width) * 4;
    std::vector<uint8_t> source(stride * size_t(height)), decoded(source.size()), copy(source.size());
    kestrel::codec::VideoEncoder full({quality, 0}), preview({quality, 0});
    kestrel::codec::VideoDecoder decoder;
    std::vector<uint8_t> payload, previewPayload;
    std::vector<double> bits, psnr, encodeMs, encodeCpu, decodeMs, decodeCpu, copyMs, previewBits, previewMs;
    for (int k = 0; k < frames; ++k) {
      picture.frame(k * 17, fourCC == kestrel::codec::CompressedFrame::fourCCBGRA, source.data(), stride);
      const kestrel::codec::SourcePicture in{source.data(), stride, fourCC, width, height};
      double w = wallMs(), c = cpuMs();
      std::memcpy(copy.data(), source.data(), source.size());
      copyMs.push_back(wallMs() - w);
      w = wallMs(), c = cpuMs();
      if (!full.encode(in, payload)) return 3;
      encodeMs.push_back(wallMs() - w), encodeCpu.push_back(cpuMs() - c);
      w = wallMs(), c = cpuMs();
      if (decoder.decode(payload.data(), payload.size(), fourCC, decoded.data(), stride, decoded.size()))
        return 4;
      decodeMs.push_back(wallMs() - w), decodeCpu.push_back(cpuMs() - c);
      w = wallMs();
      if (!preview.encodeLevels(in, nullptr, &previewPayload)) return 5;
      previewMs.push_back(wallMs() - w);
      bits.push_back(8.0 * double(payload.size()));
      previewBits.push_back(8.0 * double(previewPayload.size()));
      psnr.push_back(lumaPsnr(source.data(), decoded.data(), width, height, stride));
    }
    double meanBits = 0, meanPreview = 0;
    for (size_t k = 0; k < bits.size(); ++k)
      meanBits += bits[k] / bits.size(), meanPreview += previewBits[k] / bits.size();
    std::printf(
        "size %dx%d fourcc %s frames %d kbit_per_frame %.0f psnr_min %.2f psnr_median %.2f encode_ms %.2f "
        "encode_cpu_ms %.2f decode_ms %.2f decode_cpu_ms %.2f copy_ms %.2f preview_kbit_per_frame %.0f "
        "preview_encode_ms %.2f threads %d\n",
        width, height, fourCCText, frames, meanBits / 1e3, *std::min_element(psnr.begin(), psnr.end()),
        median(psnr), median(encodeMs), median(encodeCpu), median(decodeMs), median(decodeCpu),
        median(copyMs), meanPreview / 1e3, median(previewMs), full.settings().threads);
    std::fflush(stdout);
  }
  return 0;
}
