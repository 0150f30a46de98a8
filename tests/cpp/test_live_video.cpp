// Live video on the receiving side: which arriving frames are stale (sent
// longer ago than the link's latency and two frame periods, with no common
// clock), and the queue handing out the newest frame after a consumer's stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ReceiveQueue.h"
#include "StaleFrames.h"

namespace {

using namespace kestrel::ndi;

constexpr int64_t ms = 10000;  // 100 ns units

MessageHeader videoAt(int64_t sent100ns) {
  MessageHeader h;
  h.type = MessageType::video;
  h.frameRateN = 60;
  h.frameRateD = 1;
  h.timestamp = sent100ns;
  return h;
}

}  // namespace

TEST(StaleFrames, JudgesArrivalsAgainstTheLinksOwnLatency) {
  struct Arrival {
    int64_t sentMs, arrivedMs;
    bool stale;
  };
  struct Case {
    const char* name;
    int64_t clockOffsetMs;  // the receiver's clock ahead of the sender's
    std::vector<Arrival> arrivals;
  };
  const Case cases[] = {
      {"steady 5 ms link",
       0,
       {{0, 5, false}, {17, 22, false}, {33, 40, false}, {50, 90, false}, {67, 140, true}}},
      {"clocks an hour apart",
       3600 * 1000,
       {{0, 5, false}, {17, 22, false}, {33, 120, true}, {50, 56, false}}},
      {"frames held in the sender's socket through a 2 s outage",
       0,
       {{0, 5, false}, {17, 22, false}, {33, 2400, true}, {50, 2401, true}, {2390, 2402, false}}},
      {"no send time: never stale", 0, {{0, 5, false}, {-1, 3000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaleFrames judge;
    const int64_t base = int64_t(1) << 50;  // some moment in the 2020s
    for (const Arrival& a : c.arrivals) {
      MessageHeader h = videoAt(a.sentMs < 0 ? 0 : base + a.sentMs * ms);
      EXPECT_EQ(judge.stale(h, base + (a.arrivedMs + c.clockOffsetMs) * ms), a.stale)
          << "sent " << a.sentMs << " ms, arrived " << a.arrivedMs << " ms";
    }
  }
}

TEST(StaleFrames, ARunOfStaleFramesAfterAClockStepStartsTheMeasureOver) {
  StaleFrames judge;
  const int64_t base = int64_t(1) << 50;
  for (int k = 0; k < 10; ++k) judge.stale(videoAt(base + k * 17 * ms), base + (k * 17 + 5) * ms);
  // The sender's clock steps back by a second: every frame now looks a second late.
  int dropped = 0;
  for (int k = 10; k < 40; ++k)
    dropped += judge.stale(videoAt(base + (k * 17 - 1000) * ms), base + (k * 17 + 5) * ms) ? 1 : 0;
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, StaleFrames::staleRunLimit) << "the new offset is learnt within a few frames";
}

TEST(ReceiveQueueLive, AfterAStallTheNewestVideoComesNext) {
  FramePool pool(16);
  ReceiveQueue queue;
  auto push = [&](int64_t timecode) {
    QueuedFrame f;
    f.header = videoAt(0);
    f.header.timecode = timecode;
    f.buffer = pool.acquire(16);
    queue.push(std::move(f));
  };
  QueuedFrame f;
  // Frames a consumer keeps up with come in order, each one.
  push(1);
  push(2);
  ASSERT_TRUE(queue.take(messageBit(MessageType::video), 0, f));
  EXPECT_EQ(f.header.timecode, 1);
  ASSERT_TRUE(queue.take(messageBit(MessageType::video), 0, f));
  EXPECT_EQ(f.header.timecode, 2);
  // The consumer stalls for longer than two frame periods: what waited behind newer frames is dropped.
  push(3);
  push(4);
  push(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  push(6);
  ASSERT_TRUE(queue.take(messageBit(MessageType::video), 0, f));
  EXPECT_EQ(f.header.timecode, 6);
  EXPECT_EQ(queue.counts().dropped[0], 3);
}
