// Test and benchmark helper: a receiver of kestrel-natural-sender's frames
// in its own process, driven only through the C header.
//
//   kestrel-natural-receiver DISPLAYNAME FOURCC WIDTH HEIGHT SECONDS BANDWIDTH [PPM]
//     Connects by name with BANDWIDTH "highest" or "lowest" and receives for
//     SECONDS from its first frame (at most 20 s waiting for it). WIDTH and
//     HEIGHT are the sent size; every 15th frame of that size is compared
//     with the NaturalPicture frame of its timecode. Prints one line:
//       frames N fps F width W height H psnr_min P psnr_median M alpha A latency_ms L latency_max_ms X
//       psnr_last Q
//     (A: "exact", "wrong" or "none"; L and X: the median and the largest
//     of arrival time minus the send timestamp; Q: the least PSNR of the
//     last second), then " link_quality K link_bit_rate R link_dropped D": the
//     sender's last figures of this link (0 when it sent none), then
//     " tail_frames T": the frames of the last second of the SECONDS. Exits 0
//     when any frame came.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NDIlib.h"
#include "NaturalPicture.h"
#include "TransportPattern.h"

namespace {

int64_t now100ns() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const uint32_t fourCC = fourCCFromText(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  const std::string bandwidth = argv[6];
  if (width <= 0 || height <= 0 || seconds <= 0 || (bandwidth != "highest" && bandwidth != "lowest"))
    return 2;
  const NaturalPicture picture(width, height, argc > 7 ? argv[7] : "");
  if (!NDIlib_initialize()) return 3;
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = argv[1];
  settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
  settings.bandwidth = bandwidth == "lowest" ? NDIlib_recv_bandwidth_lowest : NDIlib_recv_bandwidth_highest;
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  if (!receiver) return 4;

  using Clock = std::chrono::steady_clock;
  const bool alpha = fourCC == NDIlib_FourCC_video_type_BGRA;
  std::vector<uint8_t> expected(size_t(width) * size_t(height) * 4);
  std::vector<double> psnrs, latencies;
  std::vector<std::pair<Clock::time_point, double>> timedPsnrs;
  bool alphaExact = true, alphaChecked = false;
  int frames = 0, lastWidth = 0, lastHeight = 0;
  int linkQuality = 0;
  double linkBitRate = 0;
  long long linkDropped = 0;
  Clock::time_point first{}, last{};
  std::vector<Clock::time_point> arrivals;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    NDIlib_video_frame_v2_t frame;
    NDIlib_metadata_frame_t text;
    const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(receiver, &frame, nullptr, &text, 200);
    if (type == NDIlib_frame_type_metadata) {
      if (text.p_data)
        std::sscanf(text.p_data, "<kestrel_link quality=\"%d\" bit_rate=\"%lf\" dropped=\"%lld\"/>",
                    &linkQuality, &linkBitRate, &linkDropped);
      NDIlib_recv_free_metadata(receiver, &text);
      continue;
    }
    if (type != NDIlib_frame_type_video) continue;
    last = Clock::now();
    arrivals.push_back(last);
    latencies.push_back(double(now100ns() - frame.timestamp) / 1e4);
    if (frames++ == 0) {
      first = last;
      deadline = first + std::chrono::milliseconds(int64_t(seconds * 1000));
    }
    lastWidth = frame.xres;
    lastHeight = frame.yres;
    if (frame.timecode % 15 == 0 && frame.xres == width && frame.yres == height &&
        frame.line_stride_in_bytes == width * 4) {
      picture.frame(frame.timecode, alpha, expected.data(), size_t(width) * 4);
      psnrs.push_back(lumaPsnr(expected.data(), frame.p_data, width, height, size_t(width) * 4));
      timedPsnrs.emplace_back(last, psnrs.back());
      if (alpha) {
        alphaChecked = true;
        for (size_t i = 3; i < expected.size() && alphaExact; i += 4)
          alphaExact = expected[i] == frame.p_data[i];
      }
    }
    NDIlib_recv_free_video_v2(receiver, &frame);
  }
  const double span = std::chrono::duration<double>(last - first).count();
  int tailFrames = 0;
  for (const Clock::time_point at : arrivals) tailFrames += deadline - at <= std::chrono::seconds(1);
  double lastSecond = 0;
  for (const auto& [at, psnr] : timedPsnrs)
    if (last - at <= std::chrono::seconds(1))
      lastSecond = lastSecond == 0 ? psnr : std::min(lastSecond, psnr);
  std::printf(
      "frames %d fps %.2f width %d height %d psnr_min %.2f psnr_median %.2f alpha %s latency_ms %.2f "
      "latency_max_ms %.2f psnr_last %.2f link_quality %d link_bit_rate %.0f link_dropped %lld tail_frames "
      "%d\n",
      frames, span > 0 ? (frames - 1) / span : 0.0, lastWidth, lastHeight,
      psnrs.empty() ? 0.0 : *std::min_element(psnrs.begin(), psnrs.end()), median(psnrs),
      !alphaChecked ? "none" : (alphaExact ? "exact" : "wrong"), median(latencies),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()), lastSecond,
      linkQuality, linkBitRate, linkDropped, tailFrames);
  std::fflush(stdout);
  NDIlib_recv_destroy(receiver);
  NDIlib_destroy();
  return frames > 0 ? 0 : 5;
}
