// Test and benchmark helper: a sender of natural content in its own process,
// driven only through the C header.
//
//   kestrel-natural-sender NAME FOURCC WIDTH HEIGHT RATE SECONDS RECEIVERS [PPM]
//     Publishes NAME, prints "ready", waits up to 60 s for RECEIVERS
//     receivers, prints "sending", then sends NaturalPicture frames (frame k has timecode k)
//     clocked at RATE frames a second for SECONDS. FOURCC is BGRX or BGRA.
//     Prints "sent N fps F" (F: the rate the sends kept, from the first to
//     the last), then stays until its input closes or 30 s pass. With
//     KESTREL_NATURAL_CYCLE=C it makes frames 0..C-1 before "ready" and
//     sends them in turn (timecode k mod C), so that making pictures as
//     large as 3840x2160 does not limit the rate.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "NDIlib.h"
#include "NaturalPicture.h"
#include "TransportPattern.h"

int main(int argc, char** argv) {
  if (argc < 8) return 2;
  const uint32_t fourCC = fourCCFromText(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), rate = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  const int receivers = std::atoi(argv[7]);
  if (width <= 0 || height <= 0 || rate <= 0 || seconds <= 0 || receivers < 1) return 2;
  if (fourCC != NDIlib_FourCC_video_type_BGRX && fourCC != NDIlib_FourCC_video_type_BGRA) return 2;
  const NaturalPicture picture(width, height, argc > 8 ? argv[8] : "");
  // Made before the source is published, so that no receiver waits for them.
  const size_t strideBytes = size_t(width) * 4;
  const bool alpha = fourCC == NDIlib_FourCC_video_type_BGRA;
  const char* cycleText = std::getenv("KESTREL_NATURAL_CYCLE");
  const int cycle = cycleText ? std::max(1, std::atoi(cycleText)) : 0;
  std::vector<std::vector<uint8_t>> made(static_cast<size_t>(cycle));
  for (int k = 0; k < cycle; ++k) {
    made[size_t(k)].resize(strideBytes * size_t(height));
    picture.frame(k, alpha, made[size_t(k)].data(), strideBytes);
  }
  if (!NDIlib_initialize()) return 3;
  NDIlib_send_create_t settings;
  settings.p_ndi_name = argv[1];
  settings.clock_video = true;
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  if (!sender) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NDIlib_send_get_no_connections(sender, 100) < receivers) {
    if (std::chrono::steady_clock::now() > waitUntil) return 5;
  }
  std::vector<uint8_t> pixels(strideBytes * size_t(height));
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_e(fourCC);
  frame.frame_rate_N = rate;
  frame.frame_rate_D = 1;
  frame.line_stride_in_bytes = int(strideBytes);
  frame.p_data = pixels.data();
  std::printf("sending\n");
  std::fflush(stdout);
  const int64_t count = int64_t(seconds * rate);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t k = 0; k < count; ++k) {
    if (cycle > 0) {
      frame.p_data = made[size_t(k % cycle)].data();
      frame.timecode = k % cycle;
    } else {
      picture.frame(k, alpha, pixels.data(), strideBytes);
      frame.timecode = k;
    }
    NDIlib_send_send_video_async_v2(sender, &frame);  // copied or encoded before it returns
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %lld fps %.2f\n", (long long)count, spent > 0 ? double(count) / spent : 0.0);
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte;
  while (::poll(&input, 1, 30000) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return 0;
}
