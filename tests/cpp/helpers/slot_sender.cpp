// Test helper: a sender of stamped frames in its own process, through the C header.
//
//   kestrel-slot-sender NAME WIDTH HEIGHT
//     Publishes NAME, prints "ready", then sends "BGRA" frames unclocked,
//     frame k with timecode k and every pixel holding k, as fast as it can,
//     until its input closes or 60 s pass. Prints "sent K" every 100 frames.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "NDIlib.h"
#include "SameHostTesting.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (!NDIlib_initialize()) return 3;
  NDIlib_send_create_t settings;
  settings.p_ndi_name = argv[1];
  settings.clock_video = false;
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  if (!sender) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(pixels * 4), std::vector<uint8_t>(pixels * 4)};
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  for (uint32_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
    if (::poll(&input, 1, 0) > 0) break;            // input closed (or a line): stop
    std::vector<uint8_t>& buffer = buffers[k % 2];  // the library may read the other until this call
    stampFrame(buffer.data(), pixels, k);
    frame.p_data = buffer.data();
    frame.timecode = k;
    NDIlib_send_send_video_async_v2(sender, &frame);
    if (k % 100 == 99) {
      std::printf("sent %u\n", k + 1);
      std::fflush(stdout);
    }
  }
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return 0;
}
