// The shared slots of the same-host path: the sender's ring and its leases
// with members that only record what they are sent, the memory's seals as a
// receiver sees them, and senders and receivers in one process on many
// threads (run under ThreadSanitizer in the test script), checked with
// stamped frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecvInstance.h"
#include "SameHostTesting.h"
#include "SendInstance.h"
#include "SlotBuffer.h"
#include "SlotLayout.h"
#include "SlotMapping.h"
#include "SlotRing.h"
#include "SlotViews.h"
#include "TransportTesting.h"

namespace {

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

// A member that records what the ring sends it.
struct FakeMember {
  std::vector<MessageHeader> frames;         // slotFrame messages, in order
  std::map<uint32_t, int> buffers;           // slotBuffer messages per slot
  std::map<uint32_t, uint64_t> bufferBytes;  // the latest slotBuffer's size per slot
  bool closed = false;
  bool full = false;                     // refuses messages, as a connection whose lane is full
  uint32_t user = 1000;                  // the receiver's uid
  std::vector<OwnedFd>* keep = nullptr;  // where a hoarding receiver keeps every descriptor

  void join(SlotRing& ring) {
    ring.join(
        this, user,
        [this](const MessageHeader& m, OwnedFd fd) {
          if (full) return false;
          if (m.type == MessageType::slotFrame) frames.push_back(m);
          if (m.type == MessageType::slotBuffer && fd) {
            ++buffers[m.slot];
            bufferBytes[m.slot] = m.bufferBytes;
            if (keep) keep->push_back(std::move(fd));
          }
          return true;
        },
        [this] { closed = true; });
  }
  bool release(SlotRing& ring, size_t index) {
    const MessageHeader& f = frames.at(index);
    return ring.release(this, f.slot, f.sequence);
  }
};

// Writes one frame of `bytes` and publishes it; returns its slot.
uint32_t sendOne(SlotRing& ring, uint64_t bytes = 1000) {
  SlotRing::Reservation r;
  EXPECT_TRUE(ring.reserve(bytes, r));
  ring.publish(r);
  return r.slot;
}

TEST(SlotRing, RewritesASlotOnlyOnceEveryHolderLetItGo) {
  SlotRing ring(Ring::video, 4, 8, 60000);
  FakeMember a, b;
  a.join(ring);
  b.join(ring);
  const uint32_t first = sendOne(ring);
  EXPECT_TRUE(b.release(ring, 0));
  // `a` still holds it: frames go elsewhere, however many.
  uint32_t other = 0;
  for (int i = 0; i < 6; ++i) {
    other = sendOne(ring);
    EXPECT_NE(other, first);
    EXPECT_TRUE(a.release(ring, a.frames.size() - 1));
    EXPECT_TRUE(b.release(ring, b.frames.size() - 1));
  }
  EXPECT_TRUE(a.release(ring, 0));
  EXPECT_EQ(sendOne(ring), other);  // the free slot used most recently
  EXPECT_EQ(sendOne(ring), first);  // with that one held, a slot with memory before one without
  EXPECT_FALSE(a.closed);
  EXPECT_FALSE(b.closed);
  // Each member was sent each slot's memory once.
  for (const auto& [slot, count] : a.buffers) EXPECT_EQ(count, 1) << "slot " << slot;
  EXPECT_EQ(ring.mappedSlots(), 2u);
}

TEST(SlotRing, AMemberAtItsLimitGetsTheNewestFrameOnceItReleasesOne) {
  SlotRing ring(Ring::video, 8, 2, 60000);
  FakeMember slow;
  slow.join(ring);
  sendOne(ring);
  sendOne(ring);
  sendOne(ring);                          // pending
  const uint32_t newest = sendOne(ring);  // replaces the pending one
  ASSERT_EQ(slow.frames.size(), 2u);
  EXPECT_TRUE(slow.release(ring, 0));
  ASSERT_EQ(slow.frames.size(), 3u);
  EXPECT_EQ(slow.frames.back().slot, newest);
  EXPECT_EQ(slow.frames.back().sequence, 4u);
}

TEST(SlotRing, OutOfSlotsTheHolderOfTheOldestFrameIsDroppedAndItsMemoryReplaced) {
  SlotRing ring(Ring::video, 3, 8, 60000);
  FakeMember stuck, fast;
  stuck.join(ring);
  fast.join(ring);
  for (int i = 0; i < 3; ++i) {
    sendOne(ring);
    EXPECT_TRUE(fast.release(ring, fast.frames.size() - 1));
  }
  EXPECT_FALSE(stuck.closed);
  const uint32_t reused = sendOne(ring);  // every slot is held by `stuck`
  EXPECT_TRUE(stuck.closed);
  EXPECT_EQ(reused, stuck.frames.front().slot);
  // `stuck` may still read its old memory: the slot got new memory, announced anew.
  EXPECT_EQ(fast.buffers[reused], 2);
  // Releases from a dropped member count for nothing and break nothing.
  EXPECT_TRUE(stuck.release(ring, 1));
}

TEST(SlotRing, AMemberThatLeavesTakesNothingAndItsSlotsGetNewMemory) {
  SlotRing ring(Ring::audio, 1, 8, 60000);
  FakeMember leaving, staying;
  leaving.join(ring);
  staying.join(ring);
  const uint32_t slot = sendOne(ring);
  EXPECT_TRUE(staying.release(ring, 0));
  ring.leave(&leaving);
  EXPECT_EQ(sendOne(ring), slot);
  EXPECT_EQ(staying.buffers[slot], 2);
  EXPECT_FALSE(leaving.closed);  // it left by itself
}

TEST(SlotRing, AUserThatKeepsEveryDescriptorPinsAtMostItsAllowance) {
  constexpr size_t slotCount = 4;
  SlotRing ring(Ring::video, slotCount, 2, 60000);
  std::vector<OwnedFd> hoarded;
  FakeMember honest;
  honest.user = 2000;
  honest.join(ring);
  // Joins, holds and drops with frames of changing sizes, again and again.
  const uint64_t sizes[] = {1000, 300000, 70000, 1000, 600000};
  uint64_t largest = 0;
  for (int round = 0; round < 40; ++round) {
    FakeMember hoarder;
    hoarder.user = 3000;
    hoarder.keep = &hoarded;
    hoarder.join(ring);
    for (int k = 0; k < 3; ++k) {
      const uint64_t bytes = sizes[size_t(round + k) % std::size(sizes)];
      largest = std::max(largest, SlotLayout::bufferBytesFor(bytes));
      sendOne(ring, bytes);
      EXPECT_TRUE(honest.release(ring, honest.frames.size() - 1));
    }
    ring.leave(&hoarder);
    ring.expire();
    EXPECT_LE(ring.retiredBytes(3000), slotCount * largest) << "round " << round;
  }
  EXPECT_GT(ring.retiredBytes(3000), 0u);
  EXPECT_LE(ring.mappedSlots(), slotCount);
  // What the hoarder let go of counts no more; the honest member never held any.
  hoarded.clear();
  ring.expire();
  EXPECT_EQ(ring.retiredBytes(3000), 0u);
  EXPECT_EQ(ring.retiredBytes(2000), 0u);
}

TEST(SlotRing, MemoryAUserLetGoOfSinceTheLastExpireLeavesItsAllowance) {
  // A user pins two slots' old memory (the whole allowance) and then lets
  // it go. A slot it was dropped from next gets fresh memory, without an
  // expire() in between: rewritten in place it would tear the frame a
  // dropped receiver of that user still reads.
  SlotRing ring(Ring::video, 2, 8, 60000);
  std::vector<OwnedFd> first, second;
  FakeMember pinning, reading, busy;
  pinning.keep = &first;
  reading.keep = &second;
  busy.user = 2000;
  pinning.join(ring);
  sendOne(ring);
  sendOne(ring);
  ring.leave(&pinning);  // both slots held: both get fresh memory next
  busy.join(ring);
  reading.join(ring);
  sendOne(ring);
  sendOne(ring);
  ASSERT_EQ(ring.retiredBytes(1000), 2 * SlotLayout::unitBytes);
  // `reading` is dropped holding the frame of one slot; `busy` holds the other's.
  EXPECT_TRUE(reading.release(ring, 1));
  EXPECT_TRUE(busy.release(ring, 0));
  const uint32_t readSlot = reading.frames[0].slot;
  ring.leave(&reading);
  first.clear();  // the old memory is unmapped now
  const int buffersBefore = busy.buffers[readSlot];
  EXPECT_EQ(sendOne(ring), readSlot);
  EXPECT_EQ(busy.buffers[readSlot], buffersBefore + 1) << "the slot was rewritten in place";
}

TEST(SlotRing, BrokenReleasesAndOldLeasesDropTheMember) {
  SlotRing ring(Ring::video, 4, 8, 300);
  FakeMember member;
  member.join(ring);
  sendOne(ring);
  EXPECT_FALSE(ring.release(&member, member.frames[0].slot, member.frames[0].sequence + 1));
  EXPECT_FALSE(ring.release(&member, 3, 1));
  EXPECT_TRUE(member.release(ring, 0));
  EXPECT_FALSE(member.release(ring, 0));  // twice
  sendOne(ring);
  ring.expire();
  EXPECT_FALSE(member.closed);
  EXPECT_TRUE(waitUntil(
      [&] {
        ring.expire();
        return member.closed;
      },
      5000));
}

TEST(SlotRing, ABurstOfLargeFramesIsNotKeptInFreeSlots) {
  SlotRing ring(Ring::video, 4, 8, 60000);
  FakeMember member;
  member.join(ring);
  const uint64_t large = 8u << 20;
  const uint32_t freed = sendOne(ring, large);
  const uint32_t held = sendOne(ring, large);
  ASSERT_NE(freed, held);
  EXPECT_TRUE(member.release(ring, 0));
  // Small frames follow; within two seconds the free large slot is one unit
  // again, and the member was told so. The held one keeps its memory.
  EXPECT_TRUE(waitUntil(
      [&] {
        sendOne(ring);
        EXPECT_TRUE(member.release(ring, member.frames.size() - 1));
        ring.expire();
        return member.bufferBytes[freed] == SlotLayout::unitBytes;
      },
      5000));
  EXPECT_GT(member.bufferBytes[held], large);
  EXPECT_TRUE(member.release(ring, 1));
  EXPECT_FALSE(member.closed);
  // A large frame again gets memory of its size.
  const uint32_t again = sendOne(ring, large);
  EXPECT_GT(member.bufferBytes[again], large);
}

TEST(SlotRing, AMemberThatCannotTakeAMessageHoldsNothing) {
  SlotRing ring(Ring::video, 2, 8, 60000);
  FakeMember member;
  member.join(ring);
  member.full = true;
  for (int i = 0; i < 6; ++i) sendOne(ring);  // never out of slots: none is held
  EXPECT_TRUE(member.frames.empty());
  EXPECT_LE(ring.mappedSlots(), 2u);
}

TEST(SlotMemory, AReceiverGetsMemoryNoOneCanWriteAgain) {
  SlotBuffer buffer(SlotLayout::unitBytes);
  buffer.data()[SlotLayout::payloadAt] = 42;  // the sender's own mapping stays writable
  const int fd = buffer.readOnlyDescriptor();
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  // Opened again for writing, as any process that holds it may try.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  OwnedFd again(::open(self.c_str(), O_RDWR));
  if (again) {
    const char byte = 1;
    EXPECT_NE(::pwrite(again.get(), &byte, 1, 0), 1);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, again.get(), 0), MAP_FAILED);
    EXPECT_NE(::ftruncate(again.get(), 0), 0);  // growing is harmless: receivers map what they were told
  }
  SlotMapping mapping(OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), buffer.bytes());
  EXPECT_EQ(mapping.data()[SlotLayout::payloadAt], 42);
  void* at = const_cast<uint8_t*>(mapping.data());
  EXPECT_NE(::mprotect(at, mapping.bytes(), PROT_READ | PROT_WRITE), 0);
  // A page of zeros follows the mapping: a text that runs to the slot's end stops there.
  EXPECT_EQ(mapping.data()[mapping.bytes()], 0);
}

TEST(SlotMemory, AReceiverRefusesMemoryThatIsNotSealedReadOnly) {
  SlotBuffer good(SlotLayout::unitBytes);
  OwnedFd unsealed(::memfd_create("kestrel-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::ftruncate(unsealed.get(), off_t(SlotLayout::unitBytes)), 0);
  const std::string self = "/proc/self/fd/" + std::to_string(unsealed.get());
  struct Case {
    const char* name;
    OwnedFd fd;
    size_t bytes;
  };
  Case cases[] = {
      {"no descriptor", OwnedFd(), SlotLayout::unitBytes},
      {"writable", OwnedFd(::fcntl(unsealed.get(), F_DUPFD_CLOEXEC, 0)), SlotLayout::unitBytes},
      {"read-only but unsealed", OwnedFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC)), SlotLayout::unitBytes},
      {"not the size announced", OwnedFd(::fcntl(good.readOnlyDescriptor(), F_DUPFD_CLOEXEC, 0)),
       2 * SlotLayout::unitBytes},
  };
  for (Case& c : cases) EXPECT_THROW(SlotMapping(std::move(c.fd), c.bytes), std::runtime_error) << c.name;
}

TEST(SlotMemory, ASessionsEndUnmapsEverySlotButTheOnesItsFramesHold) {
  // Three slots a receiver's session mapped, a frame of the middle one still
  // held by the caller when the session ends: only that slot stays mapped
  // (what a dropped receiver pins is what it holds), until the frame goes.
  std::vector<std::unique_ptr<SlotBuffer>> sent;
  std::vector<std::pair<uint32_t, uint64_t>> released;
  auto views = SlotViews::create(
      [&](Ring, uint32_t slot, uint64_t sequence) { released.push_back({slot, sequence}); });
  const size_t others = slotMappings();
  for (uint32_t slot = 0; slot < 3; ++slot) {
    sent.push_back(std::make_unique<SlotBuffer>(SlotLayout::unitBytes));
    MessageHeader buffer;
    buffer.type = MessageType::slotBuffer;
    buffer.ring = Ring::video;
    buffer.slot = slot;
    buffer.bufferBytes = SlotLayout::unitBytes;
    ASSERT_TRUE(
        views->install(buffer, OwnedFd(::fcntl(sent.back()->readOnlyDescriptor(), F_DUPFD_CLOEXEC, 0))));
  }
  const size_t sendersOwn = 3;
  ASSERT_EQ(slotMappings(), others + sendersOwn + 3);
  MessageHeader video;
  video.type = MessageType::video;
  video.xres = 2;
  video.yres = 2;
  video.fourCC = NDIlib_FourCC_video_type_BGRA;
  video.frameRateN = 60;
  video.frameRateD = 1;
  video.aspectRatio = 1.0f;
  video.frameFormat = 1;
  video.payloadBytes = 16;
  uint8_t* slot = sent[1]->data();
  SlotLayout::beginWrite(slot, 5);
  WireProtocol::encode(video, slot + SlotLayout::headerAt);
  slot[SlotLayout::payloadAt] = 42;
  SlotLayout::endWrite(slot, 5);
  MessageHeader frame;
  frame.type = MessageType::slotFrame;
  frame.ring = Ring::video;
  frame.slot = 1;
  frame.sequence = 5;
  QueuedFrame held;
  ASSERT_TRUE(views->lease(frame, views, held));
  views->close();
  views.reset();
  EXPECT_EQ(slotMappings(), others + sendersOwn + 1);
  EXPECT_EQ(held.buffer->data()[0], 42);
  EXPECT_TRUE(released.empty());
  held = QueuedFrame();
  EXPECT_EQ(slotMappings(), others + sendersOwn);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0], std::make_pair(uint32_t(1), uint64_t(5)));
}

// Senders and receivers on many threads: one fast receiver, one that holds
// frames at random past its lease, one that never captures, one that comes
// and goes. Every frame any of them gets must be whole.
TEST(SlotRingThreads, ReceiversOnManyThreadsNeverSeeATornFrame) {
  TransportTimings timings;
  timings.leaseTimeoutMs = 150;
  const std::string name = uniqueSourceName("ring-threads");
  NDIlib_send_create_t sendSettings;
  sendSettings.p_ndi_name = name.c_str();
  sendSettings.clock_video = false;
  SendInstance sender(sendSettings, timings);
  const std::string url = sender.url();
  NDIlib_recv_create_v3_t recvSettings;
  recvSettings.source_to_connect_to.p_url_address = url.c_str();
  recvSettings.color_format = NDIlib_recv_color_format_fastest;

  constexpr int width = 256, height = 64;
  std::atomic<bool> running{true};
  std::atomic<long> whole{0}, torn{0};
  auto check = [&](const NDIlib_video_frame_v2_t& f) {
    (stampedWhole(f.p_data, size_t(f.xres) * size_t(f.yres), uint32_t(f.timecode)) ? whole : torn)++;
  };
  RecvInstance fast(recvSettings, timings), holder(recvSettings, timings), idle(recvSettings, timings);
  ASSERT_TRUE(waitUntil([&] { return sender.connectionCount(0) == 3; }, 5000));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (running) {
      NDIlib_video_frame_v2_t f;
      if (fast.capture(&f, nullptr, nullptr, 20) != NDIlib_frame_type_video) continue;
      check(f);
      fast.freeVideo(&f);
    }
  });
  threads.emplace_back([&] {
    std::minstd_rand random(7);
    while (running) {
      NDIlib_video_frame_v2_t held[3];
      int n = 0;
      while (n < 3 && holder.capture(&held[n], nullptr, nullptr, 20) == NDIlib_frame_type_video) ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));  // at times past the lease
      for (int i = 0; i < n; ++i) {
        check(held[i]);  // still whole, even when the sender dropped this receiver meanwhile
        holder.freeVideo(&held[i]);
      }
    }
  });
  threads.emplace_back([&] {
    while (running) {
      RecvInstance passing(recvSettings, timings);
      NDIlib_video_frame_v2_t f;
      if (passing.capture(&f, nullptr, nullptr, 200) == NDIlib_frame_type_video) {
        check(f);
        passing.freeVideo(&f);
      }
    }
  });
  threads.emplace_back([&] {
    const size_t pixels = size_t(width) * height;
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(pixels * 4), std::vector<uint8_t>(pixels * 4)};
    NDIlib_video_frame_v2_t frame;
    frame.xres = width;
    frame.yres = height;
    frame.FourCC = NDIlib_FourCC_video_type_BGRA;
    for (uint32_t k = 0; running; ++k) {
      stampFrame(buffers[k % 2].data(), pixels, k);
      frame.p_data = buffers[k % 2].data();
      frame.timecode = k;
      sender.sendVideo(&frame);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the length of the run, not a wait for an event
  running = false;
  for (auto& t : threads) t.join();
  EXPECT_GT(whole.load(), 100);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(sender.connectionCount(0), 3);
  (void)idle;
}

}  // namespace
