// Compressed video between hosts: a sender of natural content in one network
// namespace, receivers in another across a veth link shaped to 1 Gbit/s
// (tc tbf) or less, and more on the sender's own host; an outage is an
// nftables rule that drops everything arriving at the receivers' side. Each
// finds the source by LAN discovery first. The test makes and removes the
// namespaces; nothing touches the machine's own interfaces. Needs root, tc
// and nft. What a fault breaks is checked here (frames arrive whole, at their
// level, none stale, again after an outage); the rates, latencies and quality
// over time these runs reach are bench/codec_bench.py's figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "NetworkNamespaces.h"
#include "RootSkip.h"
#include "TransportTesting.h"

namespace {

// Veth "kcodec0" (10.200.11.1) in namespace a, "kcodec1" (10.200.11.2) in b.
const char* const tag = "kcodec";
const char* const subnet = "10.200.11";

// What kestrel-natural-receiver printed.
struct Received {
  int frames = 0;
  double fps = 0;
  int width = 0, height = 0;
  double psnrMin = 0, psnrMedian = 0;
  std::string alpha;
  double latencyMs = 0;
  double latencyMaxMs = 0;
  double psnrLast = 0;
  int linkQuality = 0;
  double linkBitRate = 0;
  long long linkDropped = 0;
  int tailFrames = 0;
  std::string line;
};

Received parse(const std::string& line) {
  Received r;
  r.line = line;
  char alpha[16] = {};
  if (std::sscanf(
          line.c_str(),
          "frames %d fps %lf width %d height %d psnr_min %lf psnr_median %lf alpha %15s latency_ms %lf "
          "latency_max_ms %lf psnr_last %lf link_quality %d link_bit_rate %lf link_dropped %lld "
          "tail_frames %d",
          &r.frames, &r.fps, &r.width, &r.height, &r.psnrMin, &r.psnrMedian, alpha, &r.latencyMs,
          &r.latencyMaxMs, &r.psnrLast, &r.linkQuality, &r.linkBitRate, &r.linkDropped, &r.tailFrames) == 14)
    r.alpha = alpha;
  return r;
}

class CodecLan : public ::testing::Test {
 protected:
  void SetUp() override {
    ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
    ns = std::make_unique<NamespacePair>(tag, subnet);
    ROOT_SKIP_UNLESS(ns->ready, "ip netns is not available here");
    // A 1 Gbit/s link, as an ordinary network.
    ROOT_SKIP_UNLESS(shape("1gbit", "add"), "tc cannot shape the veth link here");
    char pattern[] = "/tmp/kestrel-codec-lan-XXXXXX";
    if (::mkdtemp(pattern)) root = pattern;
    ASSERT_FALSE(root.empty());
    name = uniqueSourceName("codec");
  }
  void TearDown() override {
    if (!root.empty()) runQuietly("rm -rf '" + root + "'");
  }

  // Both directions at `rate`; the burst holds veth's offloaded segments,
  // and on a narrow link no more than a few milliseconds of it.
  bool shape(const std::string& rate, const char* verb = "change") const {
    const std::string burst = rate == "1gbit" ? "1mb" : "128kb";
    for (const auto& [space, end] : {std::pair{ns->a, "kcodec0"}, std::pair{ns->b, "kcodec1"}})
      if (!runQuietly("ip netns exec " + space + " tc qdisc " + verb + " dev " + end + " root tbf rate " +
                      rate + " burst " + burst + " latency 20ms"))
        return false;
    return true;
  }

  // Everything arriving at side b dropped, or let through again.
  bool cut(bool on) const {
    const std::string nft = "ip netns exec " + ns->b + " nft ";
    if (!on) return runQuietly(nft + "delete table inet kcodec_outage");
    return runQuietly(nft + "add table inet kcodec_outage") &&
           runQuietly(nft + "add chain inet kcodec_outage in '{ type filter hook input priority 0; }'") &&
           runQuietly(nft + "add rule inet kcodec_outage in ip saddr " + subnet + ".1 drop");
  }

  DiscoveryChild::Env env(bool sideA, bool rawNetworkVideo = false) const {
    DiscoveryChild::Env e = {{"KESTREL_NDI_SCOPE", "lan"},
                             {"KESTREL_NDI_INTERFACES", sideA ? "kcodec0" : "kcodec1"},
                             {"KESTREL_NDI_REGISTRY", root + (sideA ? "/a" : "/b")}};
    if (rawNetworkVideo) e.push_back({"KESTREL_NDI_NETWORK_VIDEO", "raw"});
    return e;
  }

  std::unique_ptr<DiscoveryChild> sender(const char* fourCC, int receivers, bool rawNetworkVideo = false,
                                         const char* seconds = "6") {
    auto child =
        std::make_unique<DiscoveryChild>(ns->in(ns->a, {KESTREL_NATURAL_SENDER, name, fourCC, "1920", "1080",
                                                        "60", seconds, std::to_string(receivers)}),
                                         env(true, rawNetworkVideo));
    // Its picture is made first: tens of seconds under a sanitizer on a busy machine.
    EXPECT_EQ(child->readLine(90000), "ready");
    return child;
  }

  std::unique_ptr<DiscoveryChild> receiver(bool sideA, const char* fourCC, const char* bandwidth,
                                           const char* seconds = "4") {
    return std::make_unique<DiscoveryChild>(
        ns->in(sideA ? ns->a : ns->b,
               {KESTREL_NATURAL_RECEIVER, kestrel::ndi::sourceDisplayName(name.c_str()), fourCC, "1920",
                "1080", seconds, bandwidth}),
        env(sideA));
  }

  static Received result(DiscoveryChild& child) {
    Received r = parse(child.readLine(60000));
    std::printf("receiver: %s\n", r.line.c_str());
    int status = -1;
    EXPECT_TRUE(child.waitExit(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.line;
    return r;
  }

  std::unique_ptr<NamespacePair> ns;
  std::string root, name;
};

TEST_F(CodecLan, Compressed1080p60CrossesTheLinkWholeAndGood) {
  auto source = sender("BGRX", 1);
  auto across = receiver(false, "BGRX", "highest");
  const Received r = result(*across);
  EXPECT_EQ(r.width, 1920) << r.line;
  EXPECT_EQ(r.height, 1080) << r.line;
  EXPECT_GT(r.tailFrames, 0) << "frames kept coming to the end: " << r.line;
  // The sender codes more coarsely when the machine is busy; a coding fault
  // (a band or a plane misplaced) is far below this.
  EXPECT_GE(r.psnrMin, 30.0) << r.line;
}

TEST_F(CodecLan, RawVideoFallsShortOnTheSameLink) {
  auto source = sender("BGRX", 1, true);
  auto across = receiver(false, "BGRX", "highest");
  const Received r = result(*across);
  EXPECT_GT(r.frames, 0) << r.line;
  EXPECT_EQ(r.psnrMin, 99.0) << "raw frames are exact: " << r.line;
  // 1080p BGRX at 60 frames/s is 4 Gbit/s.
  EXPECT_LT(r.fps, 40.0) << r.line;
}

TEST_F(CodecLan, OneSenderServesEachReceiverAtItsLevel) {
  auto source = sender("BGRA", 4);
  auto full = receiver(false, "BGRA", "highest");
  auto preview = receiver(false, "BGRA", "lowest");
  auto local = receiver(true, "BGRA", "highest");
  auto localPreview = receiver(true, "BGRA", "lowest");
  const Received f = result(*full), p = result(*preview), l = result(*local), lp = result(*localPreview);
  // Four processes coding at once: each is served to the end, at its level.
  for (const Received* r : {&f, &p, &l, &lp}) EXPECT_GT(r->tailFrames, 0) << r->line;
  EXPECT_GE(f.psnrMin, 30.0) << f.line;
  EXPECT_EQ(f.alpha, "exact") << f.line;
  EXPECT_EQ(p.width, 640) << p.line;
  EXPECT_EQ(p.height, 360) << p.line;
  EXPECT_EQ(l.psnrMin, 99.0) << "the receiver on the sender's host gets raw frames: " << l.line;
  EXPECT_EQ(l.alpha, "exact") << l.line;
  EXPECT_EQ(lp.width, 640) << "the lowest bandwidth is a preview on any host: " << lp.line;
  EXPECT_EQ(lp.height, 360) << lp.line;
}

// The connection outlives a 2 s outage; what waited in the sender's socket
// meanwhile is older than the newest frame and never shown.
TEST_F(CodecLan, NoStaleFrameAfterATwoSecondOutage) {
  auto source = sender("BGRX", 1, false, "10");
  auto across = receiver(false, "BGRX", "highest", "7");
  ASSERT_EQ(source->readLine(90000), "sending");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ROOT_SKIP_UNLESS(cut(true), "nft cannot drop packets here");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(cut(false));
  const Received r = result(*across);
  // The outage ended some 3 s before the receiver's last second.
  EXPECT_GT(r.tailFrames, 0) << "frames came again after the outage: " << r.line;
  // A frame that waited out the outage is up to 2 s old; a fresh one, however
  // busy the machine, is far younger than half that.
  EXPECT_LT(r.latencyMaxMs, 1000.0) << r.line;
}

// A link narrower than the content at full quality: the sender lowers the
// quality of what it codes until the frames fit, so no queue builds up.
struct NarrowLink {
  const char* rate;
  double psnrAtLeast;
};

class CodecNarrowLan : public CodecLan, public ::testing::WithParamInterface<NarrowLink> {};

TEST_P(CodecNarrowLan, Compressed1080p60FitsTheLink) {
  ASSERT_TRUE(shape(GetParam().rate));
  auto source = sender("BGRX", 1);
  auto across = receiver(false, "BGRX", "highest");
  const Received r = result(*across);
  std::printf(
      "at %s: %.1f frames/s, latency median %.1f ms, luma PSNR min %.1f median %.1f dB; the sender "
      "said quality %d, %.1f Mbit/s, %lld frames dropped\n",
      GetParam().rate, r.fps, r.latencyMs, r.psnrMin, r.psnrMedian, r.linkQuality, r.linkBitRate / 1e6,
      r.linkDropped);
  EXPECT_GT(r.tailFrames, 0) << r.line;
  // A standing queue on the link holds its TCP buffers, a second or more of
  // frames; a link the frames fit adds a few milliseconds.
  EXPECT_LT(r.latencyMs, 500.0) << r.line;
  EXPECT_GE(r.psnrMedian, GetParam().psnrAtLeast) << r.line;
  // The sender's figures of the link reach the receiver, and say what the link carries.
  EXPECT_GT(r.linkQuality, 0) << r.line;
  EXPECT_LT(r.linkBitRate, 1.2 * std::atof(GetParam().rate) * 1e6) << r.line;
}

INSTANTIATE_TEST_SUITE_P(Rates, CodecNarrowLan,
                         ::testing::Values(NarrowLink{"100mbit", 35.0}, NarrowLink{"50mbit", 32.0}),
                         [](const auto& info) { return std::string(info.param.rate); });

// A preview and a full stream share 50 Mbit/s: the preview, a small part of
// the link, keeps coming; the full stream takes what is left.
TEST_F(CodecLan, PreviewAndAFullStreamShareANarrowLink) {
  ASSERT_TRUE(shape("50mbit"));
  auto source = sender("BGRX", 2);
  auto full = receiver(false, "BGRX", "highest");
  auto preview = receiver(false, "BGRX", "lowest");
  const Received f = result(*full), p = result(*preview);
  std::printf("on 50mbit: full %.1f frames/s at %.1f dB, preview %.1f frames/s\n", f.fps, f.psnrMedian,
              p.fps);
  EXPECT_EQ(p.width, 640) << p.line;
  EXPECT_EQ(f.width, 1920) << f.line;
  EXPECT_GT(p.tailFrames, 0) << p.line;
  EXPECT_GT(f.tailFrames, 0) << f.line;
}

// Squeezed to 25 Mbit/s for 2 s and let go: the quality comes back. A busy
// machine holds the quality down too, so the run is judged beside the same
// run unsqueezed: how far and how fast it comes back is bench/codec_bench.py's.
TEST_F(CodecLan, QualityComesBackAfterASqueeze) {
  auto run = [&](bool squeeze) {
    name = uniqueSourceName(squeeze ? "squeezed" : "unsqueezed");
    auto source = sender("BGRX", 1, false, "10");
    auto across = receiver(false, "BGRX", "highest", "6");
    EXPECT_EQ(source->readLine(90000), "sending");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(!squeeze || shape("25mbit"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(!squeeze || shape("1gbit"));
    return result(*across);
  };
  const Received unsqueezed = run(false), r = run(true);
  std::printf("squeezed: least PSNR %.1f dB; in the last second %.1f dB, %.1f unsqueezed\n", r.psnrMin,
              r.psnrLast, unsqueezed.psnrLast);
  // Left at the squeezed quality, the last second would be some 8 dB below.
  EXPECT_GT(r.psnrLast, unsqueezed.psnrLast - 3) << "the quality came back after the squeeze: " << r.line;
  EXPECT_GT(r.tailFrames, 0) << r.line;
}

// A preview beside a raw receiver on the sender's host: 3840x2160 BGRA at 60
// frames/s to a raw receiver, beside a receiver that asks for the lowest
// bandwidth over TCP (loopback), whose preview is coded on a thread of its
// own. Both are served, each at its level. What the preview costs
// the sender and the raw receiver is bench/codec_bench.py's figure.
TEST_F(CodecLan, APreviewReceiverAndARawReceiverAreBothServed) {
  // Two 2160p pictures made first and sent in turn: many seconds under a sanitizer.
  DiscoveryChild::Env cycled = env(true);
  cycled.push_back({"KESTREL_NATURAL_CYCLE", "2"});
  auto source = std::make_unique<DiscoveryChild>(
      ns->in(ns->a, {KESTREL_NATURAL_SENDER, name, "BGRA", "3840", "2160", "60", "10", "2"}), cycled);
  ASSERT_EQ(source->readLine(120000), "ready");
  auto receive = [&](const char* bandwidth, DiscoveryChild::Env e) {
    return std::make_unique<DiscoveryChild>(
        ns->in(ns->a, {KESTREL_NATURAL_RECEIVER, kestrel::ndi::sourceDisplayName(name.c_str()), "BGRA",
                       "3840", "2160", "3", bandwidth}),
        e);
  };
  auto raw = receive("highest", env(true));
  DiscoveryChild::Env tcp = env(true);
  tcp.push_back({"KESTREL_NDI_TRANSPORT", "tcp"});
  auto preview = receive("lowest", tcp);
  EXPECT_EQ(source->readLine(90000), "sending");
  const Received r = result(*raw), p = result(*preview);
  EXPECT_EQ(r.width, 3840) << r.line;
  EXPECT_EQ(r.psnrMin, 99.0) << "raw frames are exact: " << r.line;
  EXPECT_EQ(r.alpha, "exact") << r.line;
  // A stream each, not one frame; 2160p raw frames may come only about once a second under a sanitizer.
  EXPECT_GE(r.frames, 2) << r.line;
  EXPECT_LT(p.width, 3840) << "the lowest bandwidth is a preview: " << p.line;
  EXPECT_GE(p.frames, 2) << p.line;
}

}  // namespace
