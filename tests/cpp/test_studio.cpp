// The studio operations end to end through the C operations, on loopback:
// frame sync over a live receiver, queue depth, a sender's failover and a
// router's route. Senders are told apart by their pictures' widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "AudioSync.h"
#include "Discovery.h"
#include "NDIlib.h"
#include "TransportTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sender of BGRX pictures `width` wide, 100 a second (or at 59.94 frames/s
// clocked), and with `audio` 48 kHz stereo, for at most 60 s.
class Feed {
 public:
  Feed(const std::string& name, int width, bool clocked = false, bool audio = false)
      : sender(name, clocked, clocked), width(width) {
    video = std::thread([this, clocked] {
      std::vector<uint8_t> pixels(size_t(this->width) * 16 * 4, 0x40);
      NDIlib_video_frame_v2_t frame;
      frame.xres = this->width;
      frame.yres = 16;
      frame.FourCC = NDIlib_FourCC_video_type_BGRX;
      frame.frame_rate_N = 60000;
      frame.frame_rate_D = 1001;
      frame.p_data = pixels.data();
      frame.line_stride_in_bytes = this->width * 4;
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (!stopping && Clock::now() < end) {
        NDIlib_send_send_video_async_v2(sender.handle, &frame);
        if (!clocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      NDIlib_send_send_video_async_v2(sender.handle, nullptr);
    });
    if (audio)
      sound = std::thread([this] {
        std::vector<float> samples(2 * 800, 0.25f);
        NDIlib_audio_frame_v2_t frame;
        frame.sample_rate = 48000;
        frame.no_channels = 2;
        frame.no_samples = 800;
        frame.p_data = samples.data();
        frame.channel_stride_in_bytes = 800 * sizeof(float);
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!stopping && Clock::now() < end) NDIlib_send_send_audio_v2(sender.handle, &frame);
      });
  }
  ~Feed() {
    stopping = true;
    video.join();
    if (sound.joinable()) sound.join();
  }
  NDIlib_send_instance_t handle() const { return sender.handle; }

 private:
  OwnedSender sender;
  const int width;
  std::atomic<bool> stopping{false};
  std::thread video, sound;
};

// The width of the next video frame the receiver gets within `timeoutMs`, 0 for none.
int nextWidth(NDIlib_recv_instance_t receiver, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    CapturedVideo frame(receiver, 20);
    if (frame.valid) return frame.frame.xres;
  }
  return 0;
}

// Seconds until the receiver gets a frame `width` wide; negative when none came in `timeoutMs`.
double secondsUntilWidth(NDIlib_recv_instance_t receiver, int width, int timeoutMs) {
  const Clock::time_point start = Clock::now();
  while (secondsSince(start) * 1000 < timeoutMs)
    if (nextWidth(receiver, 50) == width) return secondsSince(start);
  return -1;
}

std::string displayName(const std::string& name) { return kestrel::ndi::sourceDisplayName(name.c_str()); }

TEST(Studio, FrameSyncAnswersEveryCallAtOnce) {
  const std::string name = uniqueSourceName("framesync");
  OwnedReceiver early(displayName(name), nullptr);
  NDIlib_framesync_instance_t sync = NDIlib_framesync_create(early.handle);
  ASSERT_NE(sync, nullptr);
  // Before the first frame: an empty record and silence, both at once.
  NDIlib_video_frame_v2_t video;
  NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
  EXPECT_EQ(video.xres, 0);
  EXPECT_EQ(video.p_data, nullptr);
  NDIlib_framesync_free_video(sync, &video);
  NDIlib_audio_frame_v2_t audio;
  NDIlib_framesync_capture_audio(sync, &audio, 44100, 1, 735);
  EXPECT_EQ(audio.sample_rate, 44100);
  EXPECT_EQ(audio.no_channels, 1);
  EXPECT_EQ(audio.no_samples, 735);
  EXPECT_EQ(audio.channel_stride_in_bytes, 735 * 4);
  ASSERT_NE(audio.p_data, nullptr);
  EXPECT_EQ(audio.p_data[734], 0.0f);
  NDIlib_framesync_free_audio(sync, &audio);

  Feed feed(name, 64, true, true);
  ASSERT_TRUE(waitUntil(
      [&] {
        NDIlib_video_frame_v2_t v;
        NDIlib_framesync_capture_video(sync, &v, NDIlib_frame_format_type_progressive);
        const bool got = v.p_data != nullptr;
        NDIlib_framesync_free_video(sync, &v);
        return got;
      },
      5000));
  // 60 calls a second for 3 s: a frame on every one, none of them waiting.
  int calls = 0, empty = 0, repeats = 0;
  double slowestCall = 0;
  const uint8_t* last = nullptr;
  Clock::time_point due = Clock::now();
  for (; calls < 180; ++calls) {
    std::this_thread::sleep_until(due += std::chrono::microseconds(16667));
    const Clock::time_point start = Clock::now();
    NDIlib_video_frame_v2_t v;
    NDIlib_framesync_capture_video(sync, &v, NDIlib_frame_format_type_progressive);
    slowestCall = std::max(slowestCall, secondsSince(start));
    if (!v.p_data) ++empty;
    if (v.p_data && v.p_data == last) ++repeats;
    EXPECT_TRUE(!v.p_data || v.xres == 64);
    last = v.p_data;
    NDIlib_framesync_free_video(sync, &v);
  }
  std::printf("%d calls at 60/s from 59.94 frames/s: %d without a frame, %d repeats, slowest call %.2f ms\n",
              calls, empty, repeats, slowestCall * 1e3);
  EXPECT_EQ(empty, 0);
  // The audio sounds once the queue holds its target, and is what was asked for.
  ASSERT_TRUE(waitUntil(
      [&] {
        NDIlib_audio_frame_v2_t a;
        NDIlib_framesync_capture_audio(sync, &a, 48000, 2, 800);
        const bool sounding = a.no_samples == 800 && a.p_data[2 * 800 - 1] > 0.2f;
        NDIlib_framesync_free_audio(sync, &a);
        return sounding;
      },
      3000));
  EXPECT_GT(NDIlib_framesync_audio_queue_depth(sync), 0);
  // Audio alone for longer than a shared frame's lease: the video the frame
  // sync holds meanwhile stays within what the sender lets a receiver keep.
  const auto audioOnlyUntil = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < audioOnlyUntil) {
    NDIlib_audio_frame_v2_t a;
    NDIlib_framesync_capture_audio(sync, &a, 48000, 2, 480);
    NDIlib_framesync_free_audio(sync, &a);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(NDIlib_recv_get_no_connections(early.handle), 1);
  EXPECT_EQ(NDIlib_send_get_no_connections(feed.handle(), 0), 1);
  NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
  EXPECT_EQ(video.xres, 64);
  NDIlib_framesync_free_video(sync, &video);
  NDIlib_framesync_destroy(sync);
}

// A paused source: the frame sync shows its last frame on, without holding
// the sender's shared slot past the lease, which would have the sender drop
// the receiver.
TEST(Studio, FrameSyncShowsThePausedSourcesLastFrameAndStaysConnected) {
  const std::string name = uniqueSourceName("pause");
  OwnedSender sender(name);
  std::vector<uint8_t> pixels(64 * 16 * 4, 0x40);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 64;
  frame.yres = 16;
  frame.FourCC = NDIlib_FourCC_video_type_BGRX;
  frame.frame_rate_N = 60;
  frame.frame_rate_D = 1;
  frame.p_data = pixels.data();
  frame.line_stride_in_bytes = 64 * 4;
  OwnedReceiver receiver(displayName(name), nullptr);
  ASSERT_EQ(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver.handle);
  for (int i = 0; i < 20; ++i) {
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  // 3 s of calls at 60 a second, and no frame sent.
  int empty = 0, disconnected = 0;
  for (int call = 0; call < 180; ++call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    NDIlib_video_frame_v2_t v;
    NDIlib_framesync_capture_video(sync, &v, NDIlib_frame_format_type_progressive);
    if (!v.p_data || v.xres != 64 || v.p_data[0] != 0x40) ++empty;
    NDIlib_framesync_free_video(sync, &v);
    if (NDIlib_send_get_no_connections(sender.handle, 0) != 1) ++disconnected;
  }
  NDIlib_framesync_destroy(sync);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(disconnected, 0);
}

// A source whose audio clock runs 0.4% fast for 15 s gains the same 60 ms
// (2880 samples) on the caller as one 0.1% fast for 60 s, at four times the
// rate the controller must take up: the shorter run stands for the longer.
// Both ends keep a 10 ms schedule; a run in which either woke later than the
// queue's target could absorb judges the machine, not the frame sync, and is
// run again (three runs at most).
struct FastSourceRun {
  std::vector<float> left;     // what the caller pulled, first channel
  std::vector<double> depths;  // the queue's depth after 8 s, ms
  double latestWakeMs = 0;     // the latest either end woke after its due time
};

FastSourceRun runFastSource(double speed) {
  constexpr double pi = 3.14159265358979323846;
  const std::string name = uniqueSourceName("drift");
  OwnedSender sender(name);
  FastSourceRun run;
  std::atomic<bool> stopping{false};
  std::atomic<double> senderLatestMs{0};
  std::thread audio([&] {
    std::vector<float> planar(2 * 800);
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = 48000;  // as labelled; sent faster
    frame.no_channels = 2;
    frame.no_samples = 800;
    frame.p_data = planar.data();
    frame.channel_stride_in_bytes = 800 * sizeof(float);
    const Clock::time_point start = Clock::now();
    double latest = 0;
    for (long sent = 0; !stopping && sent < 48000L * 30; sent += 800) {
      for (int n = 0; n < 800; ++n)
        planar[size_t(n)] = planar[size_t(800 + n)] =
            float(0.25 * std::sin(2 * pi * 1000 * double(sent + n) / 48000));
      NDIlib_send_send_audio_v2(sender.handle, &frame);
      const Clock::time_point due =
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>((sent + 800) / (48000 * speed)));
      std::this_thread::sleep_until(due);
      if (sent > 0) latest = std::max(latest, secondsSince(due) * 1000);
    }
    senderLatestMs = latest;
  });
  OwnedReceiver receiver(displayName(name), nullptr);
  NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver.handle);
  const Clock::time_point start = Clock::now();
  Clock::time_point due = start;
  while (secondsSince(start) < 15) {
    std::this_thread::sleep_until(due += std::chrono::milliseconds(10));
    run.latestWakeMs = std::max(run.latestWakeMs, secondsSince(due) * 1000);
    if (secondsSince(start) > 8) {
      run.depths.push_back(NDIlib_framesync_audio_queue_depth(sync) / 48.0);
    }
    NDIlib_audio_frame_v2_t pulled;
    NDIlib_framesync_capture_audio(sync, &pulled, 48000, 2, 480);
    run.left.insert(run.left.end(), pulled.p_data, pulled.p_data + 480);
    NDIlib_framesync_free_audio(sync, &pulled);
  }
  stopping = true;
  audio.join();
  NDIlib_framesync_destroy(sync);
  run.latestWakeMs = std::max(run.latestWakeMs, senderLatestMs.load());
  return run;
}

TEST(Studio, FrameSyncHoldsTheAudioQueueOfAFastSource) {
  constexpr double pi = 3.14159265358979323846, targetMs = 48.3;
  FastSourceRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = runFastSource(1.004);
    if (run.latestWakeMs < targetMs / 2) break;
    std::printf("a run woke %.1f ms late: again\n", run.latestWakeMs);
  }
  if (run.latestWakeMs >= targetMs / 2)
    GTEST_SKIP() << "three runs in which this machine woke a thread up to " << run.latestWakeMs
                 << " ms late, more than the queue absorbs";
  const std::vector<float>& left = run.left;
  // From the first sound on (after its 5 ms fade-in): no gap, no click.
  size_t first = 0;
  while (first < left.size() && left[first] == 0) ++first;
  ASSERT_LT(first + 480, left.size());
  double largestStep = 0, quietest = 1;
  for (size_t i = first + 241; i < left.size(); ++i)
    largestStep = std::max(largestStep, double(std::fabs(left[i] - left[i - 1])));
  for (size_t i = first + 240; i + 48 <= left.size(); i += 48) {
    float crest = 0;
    for (size_t j = i; j < i + 48; ++j) crest = std::max(crest, std::fabs(left[j]));
    quietest = std::min(quietest, double(crest));
  }
  const double toneStep = 0.25 * 2 * pi * 1000 / 48000;
  std::vector<double> depths = run.depths;
  ASSERT_FALSE(depths.empty());
  std::sort(depths.begin(), depths.end());
  const double median = depths[depths.size() / 2];
  std::printf(
      "source 0.4%% fast for 15 s: depth %.1f..%.1f ms after 8 s, median %.1f, largest step %.4f (tone "
      "%.4f), "
      "quietest millisecond %.3f, latest wake-up %.1f ms\n",
      depths.front(), depths.back(), median, largestStep, toneStep, quietest, run.latestWakeMs);
  // The target is a pull and half a chunk (18.3 ms) and 30 ms; the band as in test_frame_sync.cpp, for the
  // median: a late wake-up moves single readings, a queue left to grow (4 ms a second) the median.
  const double bandMs = 1e3 * kestrel::ndi::AudioSync::deadBandSeconds + 30;
  EXPECT_GT(median, targetMs - bandMs);
  EXPECT_LT(median, targetMs + bandMs);
  EXPECT_LT(largestStep, toneStep * 1.05);
  EXPECT_GT(quietest, 0.22);
}

TEST(Studio, QueueCountsWhatWaits) {
  const std::string name = uniqueSourceName("queue");
  Feed feed(name, 32, false, true);
  OwnedReceiver receiver(displayName(name), nullptr);
  NDIlib_recv_queue_t queued;
  ASSERT_TRUE(waitUntil(
      [&] {
        NDIlib_recv_get_queue(receiver.handle, &queued);
        return queued.video_frames >= 2 && queued.audio_frames >= 2;
      },
      5000));
  EXPECT_LE(queued.video_frames, 4);     // the receive queue's bound
  EXPECT_LE(queued.metadata_frames, 2);  // the sender's tally and format notes only
  // Taking frames shrinks it.
  for (int i = 0; i < 40; ++i) {
    NDIlib_video_frame_v2_t v;
    NDIlib_audio_frame_v2_t a;
    const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(receiver.handle, &v, &a, nullptr, 0);
    if (type == NDIlib_frame_type_video) NDIlib_recv_free_video_v2(receiver.handle, &v);
    if (type == NDIlib_frame_type_audio) NDIlib_recv_free_audio_v2(receiver.handle, &a);
  }
  NDIlib_recv_get_queue(receiver.handle, &queued);
  EXPECT_LE(queued.video_frames, 2);
  NDIlib_recv_get_queue(nullptr, &queued);
  EXPECT_EQ(queued.video_frames, 0);
}

TEST(Studio, ReceiversMoveToTheFailoverAndBack) {
  const std::string mainName = uniqueSourceName("main"), backupName = uniqueSourceName("backup");
  Feed backup(backupName, 32);
  NDIlib_source_t failover;
  const std::string backupDisplay = displayName(backupName);
  failover.p_ndi_name = backupDisplay.c_str();
  failover.p_url_address = nullptr;
  auto main = std::make_unique<Feed>(mainName, 64);
  NDIlib_send_set_failover(main->handle(), &failover);
  OwnedReceiver receiver(displayName(mainName), nullptr);
  ASSERT_GE(secondsUntilWidth(receiver.handle, 64, 5000), 0);

  Clock::time_point start = Clock::now();
  main.reset();  // the main sender dies
  const double gone = secondsUntilWidth(receiver.handle, 32, 5000);
  const double away = gone < 0 ? gone : secondsSince(start);
  start = Clock::now();
  main = std::make_unique<Feed>(mainName, 64);
  NDIlib_send_set_failover(main->handle(), &failover);
  const double returned = secondsUntilWidth(receiver.handle, 64, 5000);
  const double back = returned < 0 ? returned : secondsSince(start);
  std::printf("to the failover %.2f s after the sender went, back %.2f s after it returned\n", away, back);
  EXPECT_GE(away, 0);
  EXPECT_GE(back, 0);
  // Within a second on an idle machine; twice that on a busy one.
  EXPECT_LT(away, 2.0);
  EXPECT_LT(back, 2.0);
}

TEST(Studio, RoutersReceiversFollowItsChanges) {
  const std::string aName = uniqueSourceName("route-a"), bName = uniqueSourceName("route-b");
  const std::string routerName = uniqueSourceName("router");
  Feed a(aName, 64), b(bName, 32);
  const std::string aDisplay = displayName(aName), bDisplay = displayName(bName);
  NDIlib_routing_create_t settings;
  settings.p_ndi_name = routerName.c_str();
  settings.p_groups = nullptr;
  NDIlib_routing_instance_t router = NDIlib_routing_create(&settings);
  ASSERT_NE(router, nullptr);
  NDIlib_source_t to;
  to.p_ndi_name = aDisplay.c_str();
  to.p_url_address = nullptr;
  EXPECT_TRUE(NDIlib_routing_change(router, &to));
  OwnedReceiver receiver(displayName(routerName), nullptr);
  ASSERT_GE(secondsUntilWidth(receiver.handle, 64, 5000), 0);
  EXPECT_GE(NDIlib_routing_get_no_connections(router, 1000), 1);

  to.p_ndi_name = bDisplay.c_str();
  EXPECT_TRUE(NDIlib_routing_change(router, &to));
  const double followed = secondsUntilWidth(receiver.handle, 32, 5000);  // counted from the change
  // Cleared: the receivers wait at the router, which sends nothing.
  EXPECT_TRUE(NDIlib_routing_clear(router));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (nextWidth(receiver.handle, 0) != 0) {
  }
  const int afterClear = nextWidth(receiver.handle, 500);
  to.p_ndi_name = aDisplay.c_str();
  EXPECT_TRUE(NDIlib_routing_change(router, &to));
  const double again = secondsUntilWidth(receiver.handle, 64, 5000);
  std::printf("followed a change in %.2f s, a change after a clear in %.2f s\n", followed, again);
  EXPECT_GE(followed, 0);
  EXPECT_LT(followed, 2.0);  // within a second on an idle machine
  EXPECT_EQ(afterClear, 0);
  EXPECT_GE(again, 0);
  EXPECT_LT(again, 2.0);
  NDIlib_routing_destroy(router);
  EXPECT_FALSE(NDIlib_routing_clear(nullptr));
}

}  // namespace
