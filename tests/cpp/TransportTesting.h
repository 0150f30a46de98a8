// Fixtures shared by the transport tests: owned library handles that always
// go away, deadline waits, and the colour reference the conversion must meet.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "NDIlib.h"

// Built with a sanitizer: the code runs many times slower (frame rates and
// skipped frames are not the code's) and freed memory is kept.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A name no other test process uses at the same time.
inline std::string uniqueSourceName(const std::string& base) {
  static std::atomic<int> counter{0};
  return "xport-" + base + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

template <class Condition>
bool waitUntil(Condition condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The next capture past the library's own notes (a sender's tally and
// format, as every receiver gets them): what a program sent.
inline NDIlib_frame_type_e captureSkippingNotes(NDIlib_recv_instance_t receiver,
                                                NDIlib_video_frame_v2_t* video,
                                                NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(receiver, video, nullptr, metadata,
                                                            uint32_t(std::max<int64_t>(0, left.count())));
    if (type != NDIlib_frame_type_metadata || std::string(metadata->p_data).rfind("<kestrel_", 0) != 0)
      return type;
    NDIlib_recv_free_metadata(receiver, metadata);
  }
}

struct OwnedSender {
  NDIlib_send_instance_t handle = nullptr;
  explicit OwnedSender(const std::string& name, bool clockVideo = false, bool clockAudio = false) {
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name.c_str();
    settings.clock_video = clockVideo;
    settings.clock_audio = clockAudio;
    handle = NDIlib_send_create(&settings);
  }
  ~OwnedSender() { NDIlib_send_destroy(handle); }
  OwnedSender(const OwnedSender&) = delete;
  OwnedSender& operator=(const OwnedSender&) = delete;
};

struct OwnedReceiver {
  NDIlib_recv_instance_t handle = nullptr;
  OwnedReceiver(const std::string& displayName, const char* url,
                NDIlib_recv_color_format_e format = NDIlib_recv_color_format_BGRX_BGRA,
                NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest) {
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = displayName.empty() ? nullptr : displayName.c_str();
    settings.source_to_connect_to.p_url_address = url;
    settings.color_format = format;
    settings.bandwidth = bandwidth;
    settings.p_ndi_recv_name = "transport test";
    handle = NDIlib_recv_create_v3(&settings);
  }
  ~OwnedReceiver() { NDIlib_recv_destroy(handle); }
  OwnedReceiver(const OwnedReceiver&) = delete;
  OwnedReceiver& operator=(const OwnedReceiver&) = delete;
};

// One captured video frame, freed on every way out of a test.
struct CapturedVideo {
  NDIlib_recv_instance_t receiver;
  NDIlib_video_frame_v2_t frame;
  bool valid = false;
  CapturedVideo(NDIlib_recv_instance_t r, uint32_t timeoutMs) : receiver(r) {
    valid = NDIlib_recv_capture_v2(r, &frame, nullptr, nullptr, timeoutMs) == NDIlib_frame_type_video;
  }
  ~CapturedVideo() {
    if (valid) NDIlib_recv_free_video_v2(receiver, &frame);
  }
  CapturedVideo(const CapturedVideo&) = delete;
  CapturedVideo& operator=(const CapturedVideo&) = delete;
};

// BT.601 studio-range YUV to full-range RGB in 8.8 fixed point, with the
// constants derived here from the standard's coefficients.
struct Bt601Reference {
  static int32_t fixed(double c) { return int32_t(std::lround(c * 256.0)); }
  static uint8_t clamp(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
  // Writes B, G, R.
  static void toBGR(int y, int u, int v, uint8_t* bgr) {
    const double kr = 0.299, kb = 0.114, kg = 1.0 - kr - kb;
    const double luma = 255.0 / 219.0, chroma = 255.0 / 224.0;
    const int32_t yy = (y - 16) * fixed(luma), uu = u - 128, vv = v - 128;
    const int32_t half = 1 << 7;
    bgr[2] = clamp((yy + fixed(chroma * 2 * (1 - kr)) * vv + half) >> 8);
    bgr[1] = clamp((yy - fixed(chroma * 2 * (1 - kb) * kb / kg) * uu -
                    fixed(chroma * 2 * (1 - kr) * kr / kg) * vv + half) >>
                   8);
    bgr[0] = clamp((yy + fixed(chroma * 2 * (1 - kb)) * uu + half) >> 8);
  }
};
