// Test helper: a sender in its own process, driven only through the C header.
//
//   kestrel-transport-sender NAME FOURCC WIDTH HEIGHT COUNT [STRIDEPAD] [RATE] [WAITMS]
//     Publishes NAME, prints "ready", waits up to WAITMS (default 10 s) for a
//     receiver, then sends COUNT frames of the test pattern (frame k has
//     timecode k), rows STRIDEPAD bytes longer than needed, clocked at RATE
//     frames a second (0 or absent: unclocked). WIDTH and HEIGHT may be lists
//     ("98,1920"): frame k then has the k-th size of the lists, taken in turn.
//     Prints "sent", then stays until its input closes or 30 s pass, so that
//     nothing in flight is cut off.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "NDIlib.h"
#include "TransportPattern.h"

namespace {
std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const uint32_t fourCC = fourCCFromText(argv[2]);
  const std::vector<int> widths = numbers(argv[3]);
  const std::vector<int> heights = numbers(argv[4]);
  if (widths.empty() || widths.size() != heights.size()) return 2;
  const int count = std::atoi(argv[5]);
  const int pad = argc > 6 ? std::atoi(argv[6]) : 0;
  const int rate = argc > 7 ? std::atoi(argv[7]) : 0;
  const int waitMs = argc > 8 ? std::atoi(argv[8]) : 10000;
  if (!NDIlib_initialize()) return 3;
  NDIlib_send_create_t settings;
  settings.p_ndi_name = argv[1];
  settings.clock_video = rate > 0;
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  if (!sender) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  if (NDIlib_send_get_no_connections(sender, uint32_t(waitMs)) < 1) return 5;
  NDIlib_video_frame_v2_t frame;
  frame.FourCC = NDIlib_FourCC_video_type_e(fourCC);
  frame.frame_rate_N = rate > 0 ? rate : 60;
  frame.frame_rate_D = 1;
  for (int k = 0; k < count; ++k) {
    const int width = widths[size_t(k) % widths.size()], height = heights[size_t(k) % heights.size()];
    const size_t strideBytes = size_t(width) * bytesPerPixel(fourCC) + size_t(pad);
    frame.xres = width;
    frame.yres = height;
    frame.line_stride_in_bytes = int(strideBytes);
    std::vector<uint8_t> pixels = patternFrame(fourCC, width, height, strideBytes, k);
    frame.p_data = pixels.data();
    frame.timecode = k;
    NDIlib_send_send_video_async_v2(sender, &frame);
    NDIlib_send_send_video_async_v2(sender, nullptr);  // `pixels` goes away next
  }
  std::printf("sent\n");
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte;
  while (::poll(&input, 1, 30000) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return 0;
}
