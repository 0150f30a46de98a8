// The same-host path between processes: receivers of two users both served
// and neither able to write a slot; receivers and senders stopped or killed
// while frames flow, with stamped frames that show any torn one; the
// setting that forces TCP; nothing left behind by a thousand receivers that
// come and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "NDIlib.h"
#include "RootSkip.h"
#include "SameHostTesting.h"
#include "SendInstance.h"
#include "SlotLayout.h"
#include "TransportTesting.h"

namespace {

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

constexpr uid_t otherUid = 65534;  // nobody

class SameHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(NDIlib_initialize()); }
  void TearDown() override { NDIlib_destroy(); }
};

// A sender in this process that sends stamped BGRA frames from its own
// thread, unclocked but at most `perSecond`, until destroyed.
class StampedSender {
 public:
  StampedSender(int width, int height, int perSecond, const TransportTimings& timings = {})
      : width(width), height(height) {
    const std::string name = uniqueSourceName("stamped");
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name.c_str();
    settings.clock_video = false;
    sender = std::make_unique<SendInstance>(settings, timings);
    thread = std::thread([this, perSecond] { run(perSecond); });
  }
  ~StampedSender() {
    running = false;
    thread.join();
  }
  const std::string& url() const { return sender->url(); }
  SendInstance& instance() { return *sender; }
  long sent() const { return count.load(); }
  // The longest a send call took, in milliseconds.
  double longestCallMs() const { return longestNs.load() / 1e6; }

 private:
  void run(int perSecond) {
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(pixels * 4), std::vector<uint8_t>(pixels * 4)};
    NDIlib_video_frame_v2_t frame;
    frame.xres = width;
    frame.yres = height;
    frame.FourCC = NDIlib_FourCC_video_type_BGRA;
    const auto period = std::chrono::nanoseconds(1000000000 / perSecond);
    auto due = Clock::now();
    for (uint32_t k = 0; running; ++k) {
      stampFrame(buffers[k % 2].data(), pixels, k);
      frame.p_data = buffers[k % 2].data();
      frame.timecode = k;
      const auto before = Clock::now();
      sender->sendVideo(&frame);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
      if (took > longestNs.load()) longestNs = took;
      ++count;
      due += period;
      std::this_thread::sleep_until(due);
    }
  }

  const int width, height;
  std::unique_ptr<SendInstance> sender;
  std::atomic<bool> running{true};
  std::atomic<long> count{0};
  std::atomic<int64_t> longestNs{0};
  std::thread thread;
};

// What a kestrel-slot-receiver child last reported.
struct ReceiverReport {
  long frames = -1;
  long torn = -1;
  size_t mapped = 0;
  std::string access;
};

// Reads the child's lines until `done` holds for its report or `timeoutMs` passes.
template <class Done>
bool readUntil(DiscoveryChild& child, ReceiverReport& report, int timeoutMs, Done done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(report)) {
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    const std::string line = child.readLine(left);
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "frames")
      in >> report.frames >> word >> report.torn;
    else if (word == "mapped")
      in >> report.mapped;
    else
      report.access = line;
  }
  return true;
}

// Waits for a report with more than `frames` frames.
bool framesBeyond(DiscoveryChild& child, ReceiverReport& report, long frames, int timeoutMs) {
  return readUntil(child, report, timeoutMs, [frames](const ReceiverReport& r) { return r.frames > frames; });
}

DiscoveryChild slotReceiver(const std::string& url, int width, int height,
                            uid_t runAs = DiscoveryChild::noUser, const DiscoveryChild::Env& env = {}) {
  return DiscoveryChild({KESTREL_SLOT_RECEIVER, url, std::to_string(width), std::to_string(height)}, env,
                        runAs);
}

TEST_F(SameHost, ReceiversOfTwoUsersAreServedAndNeitherCanWriteASlot) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "a receiver of another user needs root to start");
  StampedSender sender(320, 180, 200);
  struct Case {
    const char* name;
    uid_t uid;
  };
  const Case cases[] = {{"root", DiscoveryChild::noUser}, {"uid 65534", otherUid}};
  std::vector<std::unique_ptr<DiscoveryChild>> children;
  for (const Case& c : cases)
    children.push_back(std::make_unique<DiscoveryChild>(
        std::vector<std::string>{KESTREL_SLOT_RECEIVER, sender.url(), "320", "180"}, DiscoveryChild::Env{},
        c.uid));
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ReceiverReport report;
    ASSERT_TRUE(framesBeyond(*children[i], report, 50, 20000));
    EXPECT_GT(report.mapped, 0u) << "not on the same-host path";
    EXPECT_EQ(report.access, "read-only");
    EXPECT_EQ(report.torn, 0);
  }
}

TEST_F(SameHost, StoppedOrKilledReceiversHoldUpNeitherTheSenderNorTheOthers) {
  TransportTimings timings;
  timings.leaseTimeoutMs = 500;
  StampedSender sender(640, 360, 250, timings);
  DiscoveryChild victim = slotReceiver(sender.url(), 640, 360);
  DiscoveryChild healthy = slotReceiver(sender.url(), 640, 360);
  ReceiverReport victimReport, healthyReport;
  ASSERT_TRUE(framesBeyond(victim, victimReport, 25, 20000));
  ASSERT_TRUE(framesBeyond(healthy, healthyReport, 25, 20000));
  EXPECT_GT(victimReport.mapped, 0u) << "not on the same-host path";
  ASSERT_TRUE(waitUntil([&] { return sender.instance().connectionCount(0) == 2; }, 5000));

  // Stopped while it holds frames: dropped after the lease timeout, its
  // slots come back, and the other receiver goes on meanwhile.
  victim.kill(SIGSTOP);
  EXPECT_TRUE(waitUntil([&] { return sender.instance().connectionCount(0) == 1; }, 5000));
  const long before = healthyReport.frames;
  EXPECT_TRUE(framesBeyond(healthy, healthyReport, before + 200, 10000));
  // Continued, it reconnects; whatever it held or had queued was whole.
  victim.kill(SIGCONT);
  const long victimBefore = victimReport.frames;
  EXPECT_TRUE(framesBeyond(victim, victimReport, victimBefore + 50, 20000));
  EXPECT_EQ(victimReport.torn, 0);

  // Killed while frames flow: the other goes on.
  victim.kill(SIGKILL);
  ASSERT_TRUE(victim.waitExit(5000));
  EXPECT_TRUE(waitUntil([&] { return sender.instance().connectionCount(0) == 1; }, 5000));
  EXPECT_TRUE(framesBeyond(healthy, healthyReport, healthyReport.frames + 100, 10000));
  EXPECT_EQ(healthyReport.torn, 0);
  // No receiver stopped a send call until its lease ran out (500 ms).
  EXPECT_LT(sender.longestCallMs(), 400.0);
}

// A receiver in this process, by name, that counts whole and torn stamped frames.
struct StampedCounter {
  long frames = 0, torn = 0;
  int64_t last = -1;
  void take(const NDIlib_video_frame_v2_t& frame) {
    ++frames;
    torn += !stampedWhole(frame.p_data, size_t(frame.xres) * size_t(frame.yres), uint32_t(frame.timecode));
    last = frame.timecode;
  }
  // Captures for `ms` milliseconds; returns the frames taken.
  long captureFor(NDIlib_recv_instance_t receiver, int ms) {
    const long start = frames;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      CapturedVideo video(receiver, 50);
      if (video.valid) take(video.frame);
    }
    return frames - start;
  }
};

TEST_F(SameHost, SenderStoppedOrKilledMidFrameLeavesNoTornFrame) {
  const std::string name = uniqueSourceName("sender-faults");
  const std::string display = sourceDisplayName(name.c_str());
  OwnedReceiver receiver(display, nullptr, NDIlib_recv_color_format_fastest);
  ASSERT_NE(receiver.handle, nullptr);
  StampedCounter counter;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first sender" : "its replacement");
    // Unclocked 720p: the sender is writing a slot most of the time it runs.
    DiscoveryChild sender({KESTREL_SLOT_SENDER, name, "1280", "720"});
    ASSERT_EQ(sender.readLine(10000), "ready");
    EXPECT_TRUE(waitUntil([&] { return counter.captureFor(receiver.handle, 100) > 0; }, 10000));
    EXPECT_GT(slotMappings(), 0u) << "not on the same-host path";
    sender.kill(SIGSTOP);
    counter.captureFor(receiver.handle, 300);  // what was queued
    EXPECT_EQ(counter.captureFor(receiver.handle, 300), 0);
    sender.kill(SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return counter.captureFor(receiver.handle, 100) > 0; }, 10000));
    sender.kill(SIGKILL);
    ASSERT_TRUE(sender.waitExit(5000));
    counter.captureFor(receiver.handle, 500);  // the frames queued from the dead process
  }
  EXPECT_GT(counter.frames, 0);
  EXPECT_EQ(counter.torn, 0);
}

TEST_F(SameHost, TcpWhenTheSettingSaysSo) {
  // The receiver's setting: it ignores the path the sender offers.
  StampedSender sender(64, 32, 200);
  DiscoveryChild receiver =
      slotReceiver(sender.url(), 64, 32, DiscoveryChild::noUser, {{"KESTREL_NDI_TRANSPORT", "tcp"}});
  ReceiverReport report;
  ASSERT_TRUE(framesBeyond(receiver, report, 25, 20000));
  EXPECT_EQ(report.mapped, 0u);
  EXPECT_EQ(report.torn, 0);
  // The sender's: it offers no path, and a receiver that would take one gets TCP.
  const std::string name = uniqueSourceName("tcp-sender");
  DiscoveryChild tcpSender({KESTREL_SLOT_SENDER, name, "64", "32"}, {{"KESTREL_NDI_TRANSPORT", "tcp"}});
  ASSERT_EQ(tcpSender.readLine(10000), "ready");
  OwnedReceiver local(sourceDisplayName(name.c_str()), nullptr, NDIlib_recv_color_format_fastest);
  StampedCounter counter;
  EXPECT_TRUE(waitUntil([&] { return counter.captureFor(local.handle, 100) > 0; }, 10000));
  EXPECT_EQ(slotMappings(), 0u);
  EXPECT_EQ(counter.torn, 0);
}

TEST_F(SameHost, AThousandReceiversComeAndGoLeavingNothingBehind) {
  StampedSender sender(64, 32, 1000);
  const std::string url = sender.url();
  auto round = [&] {
    OwnedReceiver receiver("", url.c_str(), NDIlib_recv_color_format_fastest);
    CapturedVideo video(receiver.handle, 5000);
    return video.valid && stampedWhole(video.frame.p_data, 64 * 32, uint32_t(video.frame.timecode));
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(round());  // the sender's slots exist from here on
  auto settled = [&] { return sender.instance().connectionCount(0) == 0; };
  ASSERT_TRUE(waitUntil(settled, 5000));
  const size_t descriptors = directoryEntries("/proc/self/fd") - slotDescriptors();
  const size_t threads = directoryEntries("/proc/self/task");
  const size_t mappings = slotMappings();
  const size_t shmFiles = directoryEntries("/dev/shm", "kestrel");
  constexpr int rounds = 1000;
  int whole = 0;
  for (int i = 0; i < rounds; ++i) whole += round();
  EXPECT_EQ(whole, rounds);
  ASSERT_TRUE(waitUntil(settled, 5000));
  // The sender lets go of a receiver's connection within its accept tick.
  auto others = [] { return directoryEntries("/proc/self/fd") - slotDescriptors(); };
  EXPECT_TRUE(waitUntil([&] { return others() <= descriptors; }, 3000))
      << others() << " descriptors besides slots, " << descriptors << " before";
  // It keeps one descriptor for each slot it made (no more slots than its
  // ring has) and a probe of each memory it replaced while a receiver may
  // still map it; the probes go at an accept tick after the last holder let
  // go (the sender's and connections' threads may lag a second or more on
  // a busy machine; a leaked probe stays for good).
  EXPECT_TRUE(waitUntil([&] { return slotDescriptors() <= ConnectionSet::videoSlots; }, 10000))
      << slotDescriptors() << " slot descriptors";
  EXPECT_TRUE(waitUntil([&] { return directoryEntries("/proc/self/task") <= threads; }, 3000))
      << directoryEntries("/proc/self/task") << " threads, " << threads << " before";
  // Only the sender's own slots stay mapped: its ring's bound, no receiver's view.
  EXPECT_LE(slotMappings(), std::max(mappings, ConnectionSet::videoSlots));
  // Nothing of the library's added to /dev/shm.
  EXPECT_LE(directoryEntries("/dev/shm", "kestrel"), shmFiles);
}

}  // namespace

// Another user's receiver that keeps every slot's memory, never releases a
// frame and connects again whenever it is dropped: the memory it can pin
// stays within the ring's own bound plus its user's allowance (as much
// again), and a receiver beside it sees no torn frame.
TEST_F(SameHost, AReceiverThatKeepsEverySlotPinsNoMoreThanItsAllowance) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "a receiver of another user needs root to start");
  constexpr int width = 1920, height = 1080;
  TransportTimings timings;
  timings.leaseTimeoutMs = 300;  // dropped often: every drop used to cost a ring's worth of new memory
  auto shmemKb = [] {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Shmem:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  StampedSender sender(width, height, 30, timings);
  DiscoveryChild honest = slotReceiver(sender.url(), width, height);
  ReceiverReport report;
  ASSERT_TRUE(framesBeyond(honest, report, 10, 20000));
  const long shmemBefore = shmemKb();
  DiscoveryChild hoarder({KESTREL_SLOT_HOARDER, sender.url(), "6"}, {}, otherUid);
  ASSERT_EQ(hoarder.readLine(5000), "ready");
  long shmemPeak = shmemBefore;
  size_t files = 0;
  unsigned long long pinned = 0;
  for (std::string line; !(line = hoarder.readLine(3000)).empty();) {
    std::istringstream(line.substr(5)) >> files >> pinned;
    shmemPeak = std::max(shmemPeak, shmemKb());
  }
  const long before = report.frames;
  EXPECT_TRUE(framesBeyond(honest, report, before + 30, 10000));
  const uint64_t slotBytes = SlotLayout::bufferBytesFor(uint64_t(width) * height * 4);
  const uint64_t bound = 2 * WireProtocol::videoRingSlots * slotBytes;
  std::printf(
      "[ figure ] a hoarding receiver of another user at %dx%d, 30 frames/s, dropped every 0.3 s "
      "for 6 s: it pins %zu files, %llu MB (bound %llu MB); system Shmem %+ld MB at most\n",
      width, height, files, pinned >> 20, (unsigned long long)(bound >> 20),
      (shmemPeak - shmemBefore) / 1024);
  EXPECT_GT(files, 0u);
  EXPECT_LE(pinned, bound);
  EXPECT_EQ(report.torn, 0);
}
