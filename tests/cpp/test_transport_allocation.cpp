// Steady streaming allocates nothing: every frame buffer on both sides comes
// from a pool, or is a slot of shared memory made once. A binary of its own, because it replaces operator new
// to count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "NDIlib.h"
#include "RecvInstance.h"
#include "SendInstance.h"
#include "TransportTesting.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// GCC pairs the replaced operators below with the library's own and warns of
// a mismatch that cannot happen: every one of them is malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(bytes ? bytes : 1);
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace kestrel::ndi;

TEST(TransportAllocation, SteadyStreamAllocatesNothing) {
  struct Case {
    const char* name;
    NDIlib_FourCC_video_type_e fourCC;
    NDIlib_recv_color_format_e format;
    size_t bytesPerPixel;
  };
  const Case cases[] = {
      {"BGRA passed through", NDIlib_FourCC_video_type_BGRA, NDIlib_recv_color_format_BGRX_BGRA, 4},
      {"UYVY converted", NDIlib_FourCC_video_type_UYVY, NDIlib_recv_color_format_BGRX_BGRA, 2},
      {"RGBA reordered", NDIlib_FourCC_video_type_RGBA, NDIlib_recv_color_format_BGRX_BGRA, 4},
  };
  for (const bool sameHost : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sameHost ? " on the same-host path" : " on TCP"));
      TransportTimings timings;
      timings.sameHostPath = sameHost;
      NDIlib_send_create_t sendSettings;
      const std::string name = uniqueSourceName("allocation");
      sendSettings.p_ndi_name = name.c_str();
      sendSettings.clock_video = false;
      SendInstance sender(sendSettings, timings);
      NDIlib_recv_create_v3_t recvSettings;
      const std::string url = sender.url();
      recvSettings.source_to_connect_to.p_url_address = url.c_str();
      recvSettings.color_format = c.format;
      RecvInstance receiver(recvSettings, timings);
      ASSERT_TRUE(waitUntil([&] { return sender.connectionCount(0) == 1; }, 5000));

      std::vector<uint8_t> pixels(640 * 360 * c.bytesPerPixel, 0x40);
      NDIlib_video_frame_v2_t frame;
      frame.xres = 640;
      frame.yres = 360;
      frame.FourCC = c.fourCC;
      frame.p_data = pixels.data();
      frame.p_metadata = "<frame/>";
      auto sendAndTake = [&](int k) {
        frame.timecode = k;
        sender.sendVideo(&frame);
        NDIlib_video_frame_v2_t video;
        if (receiver.capture(&video, nullptr, nullptr, 2000) != NDIlib_frame_type_video) return false;
        receiver.freeVideo(&video);
        return true;
      };
      // Bursts fill every stage at once (the sender's slot and writer, the
      // receive queue), so the pools reach the most buffers lock-step can need.
      for (int burst = 0; burst < 3; ++burst) {
        for (int k = 0; k < 12; ++k) sender.sendVideo(&frame);
        for (;;) {
          NDIlib_video_frame_v2_t video;
          if (receiver.capture(&video, nullptr, nullptr, 300) != NDIlib_frame_type_video) break;
          receiver.freeVideo(&video);
        }
      }
      // The count is process-wide, so a background thread's periodic work (the
      // registry keeper's check, say) lands in a window that a loaded machine
      // stretches. A per-frame allocation shows in every window; such a visit
      // in one at most, so one clean window of three proves the stream.
      constexpr int measured = 100;
      std::vector<long> counts;
      for (int window = 0; window < 3 && (counts.empty() || counts.back() != 0); ++window) {
        int delivered = 0;
        counting = true;
        for (int k = 0; k < measured; ++k) delivered += sendAndTake(k);
        counting = false;
        EXPECT_EQ(delivered, measured);
        counts.push_back(allocations.exchange(0));
      }
      EXPECT_EQ(counts.back(), 0) << "allocations in each window: " << ::testing::PrintToString(counts);
    }
}

}  // namespace
