// Memory follows the stream: a burst of large frames is not kept once the
// stream is small again, and the receive queue is bounded in bytes, with
// next to nothing for a kind the consumer never captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "NDIlib.h"
#include "ReceiveQueue.h"
#include "TransportTesting.h"

namespace {

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

constexpr size_t MiB = size_t(1) << 20;

// A frame of `kind` that says it holds `bytes` bytes; only the size is real.
QueuedFrame frameOf(FramePool& pool, MessageType kind, size_t bytes, int64_t timecode) {
  QueuedFrame f;
  f.header.type = kind;
  f.header.timecode = timecode;
  f.buffer = pool.acquire(16);
  f.buffer->size = bytes;
  return f;
}

}  // namespace

TEST(ReceiveQueueBounds, BoundedInBytesAndNextToNothingForAKindNeverAsked) {
  struct Case {
    const char* name;
    MessageType kind;
    size_t frameBytes;
    int pushed;
    bool asked;               // a take() asks for the kind all along
    size_t maxBytes;          // what may stay queued
    size_t frames;            // how many stay queued
    double frameSeconds = 0;  // audio: each frame's length at its own rate
  };
  const Case cases[] = {
      {"large video: the newest frame only", MessageType::video, 200 * MiB, 6, true, 200 * MiB, 1},
      {"a frame beyond the byte bound is still delivered", MessageType::video, 1024 * MiB, 2, true,
       1024 * MiB, 1},
      {"audio within its bytes", MessageType::audio, 8 * MiB, 16, true, ReceiveQueue::audioByteLimit, 4},
      {"small audio within its frame count", MessageType::audio, 1024, 40, true, 16 * 1024,
       ReceiveQueue::audioLimit},
      {"audio never asked for, 256 MiB frames", MessageType::audio, 256 * MiB, 16, false, 0, 0},
      {"audio never asked for, small frames", MessageType::audio, 256 * 1024, 16, false,
       ReceiveQueue::unaskedBytes, 4},
      {"metadata never asked for", MessageType::metadata, 100, 40, false, 3200, ReceiveQueue::metadataLimit},
      {"audio within its seconds at its own rate", MessageType::audio, 1024, 10, true, 2048, 2, 1.5},
      {"audio longer than its seconds: the newest frame only", MessageType::audio, 1024, 3, true, 1024, 1,
       2 * ReceiveQueue::audioSecondsLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool(64);
    // A kind counts as never asked for 100 ms after the last take() that wanted it.
    ReceiveQueue queue(std::chrono::milliseconds(100));
    if (!c.asked) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A consumer that captures the kind asked for it lately; one that never
    // does asks only for video.
    QueuedFrame none;
    queue.take(c.asked ? messageBit(c.kind) : messageBit(MessageType::video), 0, none);
    for (int k = 0; k < c.pushed; ++k) {
      QueuedFrame frame = frameOf(pool, c.kind, c.frameBytes, k);
      frame.header.sampleRate = c.frameSeconds > 0 ? 1000 : 0;
      frame.header.samples = int32_t(c.frameSeconds * 1000);
      queue.push(std::move(frame));
    }
    EXPECT_LE(queue.queuedBytes(c.kind), c.maxBytes);
    size_t left = 0;
    int64_t last = -1;
    QueuedFrame f;
    while (queue.take(messageBit(c.kind), 0, f)) {
      ++left;
      EXPECT_GT(f.header.timecode, last) << "oldest first";
      last = f.header.timecode;
    }
    EXPECT_EQ(left, c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(last, c.pushed - 1) << "the newest frame stays";
    }
  }
}

TEST(TransportMemory, ABurstOfLargeFramesIsNotKept) {
  if (sanitized)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory: resident size says nothing here";
  ASSERT_TRUE(NDIlib_initialize());
  const std::string name = uniqueSourceName("burst");
  OwnedSender sender(name);
  ASSERT_NE(sender.handle, nullptr);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string display = std::string(host) + " (" + name + ")";
  OwnedReceiver receiver(display, nullptr);
  ASSERT_NE(receiver.handle, nullptr);
  ASSERT_TRUE(waitUntil([&] { return NDIlib_send_get_no_connections(sender.handle, 0) == 1; }, 5000));

  auto send = [&](int width, int height, int frames) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 7);
    NDIlib_video_frame_v2_t frame;
    frame.xres = width;
    frame.yres = height;
    frame.FourCC = NDIlib_FourCC_video_type_BGRA;
    frame.p_data = pixels.data();
    int got = 0;
    for (int k = 0; k < frames; ++k) {
      NDIlib_send_send_video_async_v2(sender.handle, &frame);
      NDIlib_video_frame_v2_t video;
      while (NDIlib_recv_capture_v2(receiver.handle, &video, nullptr, nullptr, 0) ==
             NDIlib_frame_type_video) {
        NDIlib_recv_free_video_v2(receiver.handle, &video);
        ++got;
      }
    }
    NDIlib_send_send_video_async_v2(sender.handle, nullptr);
    return got;
  };
  send(64, 48, 30);
  const size_t before = residentBytes();
  send(8192, 8192, 10);
  const size_t peak = residentBytes();
  // Then small frames at about 30 a second until the large buffers are gone.
  const Clock::time_point start = Clock::now();
  size_t after = peak;
  while (Clock::now() - start < std::chrono::seconds(6) && after > before + 100 * MiB) {
    send(64, 48, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    after = residentBytes();
  }
  const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  std::printf(
      "[ figures  ] resident: %zu MiB before, %zu MiB after ten 8192x8192 frames, %zu MiB %ld ms later\n",
      before / MiB, peak / MiB, after / MiB, ms);
  EXPECT_LE(after, before + 100 * MiB) << "the burst's buffers are still held";
  NDIlib_destroy();
}
