// Test helper: a receiver in its own process, driven only through the C header.
//
//   kestrel-transport-receiver DISPLAYNAME FOURCC WIDTH HEIGHT LAST
//     Connects to the source by name and checks every video frame against
//     the test pattern of its timecode, as sent by kestrel-transport-sender.
//     Prints "connected" once a first frame is in, and at the end "whole N"
//     (frames that matched) and "broken N" (frames that did not); exits 0
//     when frame LAST arrived whole within 20 s and none was broken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NDIlib.h"
#include "TransportPattern.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const uint32_t fourCC = fourCCFromText(argv[2]);
  const int width = std::atoi(argv[3]);
  const int height = std::atoi(argv[4]);
  const int64_t last = std::atoll(argv[5]);
  if (!NDIlib_initialize()) return 3;
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = argv[1];
  settings.color_format = NDIlib_recv_color_format_fastest;
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  if (!receiver) return 4;
  const size_t rowBytes = size_t(width) * bytesPerPixel(fourCC);
  int whole = 0, broken = 0;
  int64_t seen = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen != last && std::chrono::steady_clock::now() < deadline) {
    NDIlib_video_frame_v2_t frame;
    if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 500) != NDIlib_frame_type_video) continue;
    const std::vector<uint8_t> expected = patternFrame(fourCC, width, height, rowBytes, frame.timecode);
    const bool ok = frame.xres == width && frame.yres == height && uint32_t(frame.FourCC) == fourCC &&
                    std::memcmp(frame.p_data, expected.data(), expected.size()) == 0;
    if (whole + broken == 0) {
      std::printf("connected\n");
      std::fflush(stdout);
    }
    ok ? ++whole : ++broken;
    seen = frame.timecode;
    NDIlib_recv_free_video_v2(receiver, &frame);
  }
  std::printf("whole %d\nbroken %d\n", whole, broken);
  std::fflush(stdout);
  NDIlib_recv_destroy(receiver);
  NDIlib_destroy();
  return seen == last && broken == 0 ? 0 : 1;
}
