// The transport against hand-made peers on raw loopback sockets: peers that
// break the protocol, stall or vanish are dropped, and a stalled receiver
// holds up neither the sender nor the other receivers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionSet.h"
#include "DiscoveryChild.h"
#include "NDIlib.h"
#include "ReceiveQueue.h"
#include "RecvInstance.h"
#include "RootSkip.h"
#include "SendInstance.h"
#include "SocketListener.h"
#include "SocketStream.h"
#include "SourceUrl.h"
#include "StderrCapture.h"
#include "TransportTesting.h"
#include "VideoEncoder.h"
#include "WireProtocol.h"
#include "WireTesting.h"

namespace {

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

// Limits short enough for a test to see a drop within its own waits of 3 to 5 seconds. The
// keepalive period has to stay well below the idle timeout: at 100 against 600 ms a live but quiet
// peer can miss several keepalives before it counts as gone.
TransportTimings quickTimings() {
  TransportTimings t;
  t.helloTimeoutMs = 300;
  t.stallTimeoutMs = 300;
  t.keepaliveMs = 100;
  t.idleTimeoutMs = 600;
  return t;
}

in_addr loopback() {
  in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// An unclocked sender under a name no other test uses.
std::unique_ptr<SendInstance> unclockedSender(const std::string& tag, const TransportTimings& timings) {
  // The settings hold only a pointer into this string, so it is a named local that lives until the
  // sender has been constructed.
  const std::string name = uniqueSourceName(tag);
  NDIlib_send_create_t settings;
  settings.p_ndi_name = name.c_str();
  settings.clock_video = false;
  return std::make_unique<SendInstance>(settings, timings);
}

// The bytes a receiver opens with: a hello asking for everything.
std::vector<uint8_t> receiverHello() {
  MessageHeader hello;
  hello.type = MessageType::hello;
  hello.bandwidth = NDIlib_recv_bandwidth_highest;
  return encoded(hello);
}

// Overwrites four bytes of an encoded header, lowest byte first: 16385, which is 0x4001, becomes
// 01 40 00 00. The index is not checked, so at + 4 must not pass the end of the vector.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
}
// The same for the eight-byte fields: 2^31 + 1 becomes 01 00 00 80 00 00 00 00.
void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
}

// A valid header for an uncompressed BGRA picture without text. The payload length is four bytes a
// pixel, so 8 by 2 declares 64 bytes, and a caller that writes pixels must append exactly that
// many.
MessageHeader videoHeader(int xres, int yres, int64_t timecode) {
  MessageHeader h;
  h.type = MessageType::video;
  h.xres = xres;
  h.yres = yres;
  h.fourCC = NDIlib_FourCC_video_type_BGRA;
  h.frameRateN = 30;
  h.frameRateD = 1;
  h.frameFormat = 1;
  h.timecode = timecode;
  h.payloadBytes = uint64_t(xres) * uint64_t(yres) * 4;
  return h;
}

MessageHeader audioHeader(int rate, int channels, int samples, int64_t timecode) {
  MessageHeader h;
  h.type = MessageType::audio;
  h.sampleRate = rate;
  h.channels = channels;
  h.samples = samples;
  h.timecode = timecode;
  h.payloadBytes = uint64_t(channels) * uint64_t(samples) * sizeof(float);
  return h;
}

// The wire's largest audio: 256 MiB.
MessageHeader largestAudio() {
  return audioHeader(WireProtocol::maxSampleRate, WireProtocol::maxChannels, WireProtocol::maxSamples, 0);
}

// True when the peer closed the stream within `timeoutMs`. Whatever it still
// sends (keepalives, frames) is read and thrown away; a hang-up makes the read
// fail at once, a quiet peer only after the read's own timeout.
bool peerCloses(SocketStream& stream, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t scratch[1];
  while (Clock::now() < deadline) {
    // readExact fails both on a hang-up and on its own timeout, so the time taken tells them
    // apart. A failure after about 100 ms was only silence; one in under 80 ms is a closed stream.
    // The last read may start just before the deadline and run up to 100 ms past it.
    const auto before = Clock::now();
    if (!stream.readExact(scratch, 1, 100) && Clock::now() - before < std::chrono::milliseconds(80))
      return true;
  }
  return false;
}

// Entries of a /proc/self directory: open descriptors, or threads.
size_t entries(const char* directory) {
  // For /proc/self/fd the count includes the descriptor that opendir itself holds. That is so in
  // each reading, so a comparison of two readings is not disturbed. A directory that cannot be
  // opened counts as 0.
  size_t n = 0;
  if (DIR* d = ::opendir(directory)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A fake sender: the receiver under test connects to it.
struct FakeSender {
  // No port is given here, so url() asks the listener which address it got. The listener must
  // exist before the receiver is built, since the receiver connects to that URL.
  SocketListener listener{loopback()};
  std::string url() const { return "tcp://" + formatAddress(listener.localAddress()); }
  // An empty result means that nobody connected in time. Tests use it both ways: as a failure, and
  // as proof that a receiver did not reconnect.
  std::optional<SocketStream> acceptOne(int timeoutMs) {
    OwnedFd s = listener.accept(timeoutMs);
    if (!s) return std::nullopt;
    // The stream is built inside the optional from the moved descriptor, so ownership passes on
    // and the local descriptor is left without it.
    return std::optional<SocketStream>(std::in_place, std::move(s));
  }
};

NDIlib_recv_create_v3_t receiveSettings(const std::string& url) {
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_url_address = url.c_str();
  return settings;
}

// A fake sender and a receiver of the library pointed at it by its URL (the
// receiver keeps its own copy): `FakeSenderLink link; auto& [fake, receiver] = link;`.
struct FakeSenderLink {
  FakeSender fake;
  RecvInstance receiver{receiveSettings(fake.url()), quickTimings()};
};

// Reads the receiver's opening messages (hello, tally) off the stream.
bool readOpening(SocketStream& stream) {
  FramePool pool;
  // With every bit of the mask set the reader refuses no message for its type; the types are
  // compared below instead.
  MessageReader reader(pool, ~0u);
  ReceivedMessage message;
  // Both reads fill the same message, so the hello has to be checked before the second read
  // overwrites it. The chain also stops at the first failure and does not wait for a tally after a
  // bad hello.
  return reader.read(stream, 2000, 2000, message) == MessageReader::Result::message &&
         message.header.type == MessageType::hello &&
         reader.read(stream, 2000, 2000, message) == MessageReader::Result::message &&
         message.header.type == MessageType::tally;
}

struct BadSenderCase {
  const char* name;
  std::vector<uint8_t> bytes;  // what the fake sender writes before it goes quiet
  bool hangUp;                 // closes by itself instead of stalling
};

std::vector<BadSenderCase> badSenderCases() {
  std::vector<BadSenderCase> cases;
  cases.push_back({"garbage", std::vector<uint8_t>(64, 'x'), false});
  auto badVersion = encoded(videoHeader(4, 4, 0));
  badVersion[4] = 2;
  cases.push_back({"unknown version", badVersion, false});
  auto huge = encoded(videoHeader(16384, 16384, 0));
  put64(huge, 8, (uint64_t(1) << 31) + 1);
  cases.push_back({"frame larger than 2^31 bytes", huge, false});
  auto wide = encoded(videoHeader(16384, 2, 0));
  put32(wide, 20, 16385);
  put64(wide, 8, 16385ull * 2 * 4);
  cases.push_back({"wider than 16384", wide, false});
  MessageHeader tally;
  tally.type = MessageType::tally;
  cases.push_back({"message a sender never sends", encoded(tally), false});
  auto half = encoded(videoHeader(64, 64, 0));
  half.resize(half.size() + 64 * 64 * 2, 7);
  cases.push_back({"hangs up mid-frame", half, true});
  cases.push_back({"stalls mid-frame", half, false});
  cases.push_back({"stalls mid-header", std::vector<uint8_t>(half.begin(), half.begin() + 10), false});
  MessageHeader bomb = videoHeader(64, 64, 0);
  bomb.type = MessageType::compressedVideo;
  bomb.payloadBytes = 1000;
  auto claimsTooMuch = encoded(bomb);
  put64(claimsTooMuch, 8, uint64_t(1) << 31);  // 2 GiB for 64x64 pixels
  cases.push_back({"compressed frame larger than its pixels raw", claimsTooMuch, false});
  return cases;
}

TEST(TransportPeers, ReceiverDropsABadSenderAndConnectsAgain) {
  for (const BadSenderCase& c : badSenderCases()) {
    SCOPED_TRACE(c.name);
    FakeSenderLink link;
    auto& [fake, receiver] = link;
    auto first = fake.acceptOne(5000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(readOpening(*first));
    ASSERT_TRUE(first->writeAll(c.bytes.data(), c.bytes.size(), 1000));
    if (c.hangUp)
      first->shutdown();
    else
      EXPECT_TRUE(peerCloses(*first, 3000));
    // It comes back, and a good frame on the new connection is delivered whole.
    auto second = fake.acceptOne(5000);
    ASSERT_TRUE(second);
    ASSERT_TRUE(readOpening(*second));
    std::vector<uint8_t> frame = encoded(videoHeader(8, 2, 42));
    for (int i = 0; i < 8 * 2 * 4; ++i) frame.push_back(uint8_t(i));
    ASSERT_TRUE(second->writeAll(frame.data(), frame.size(), 1000));
    NDIlib_video_frame_v2_t video;
    ASSERT_EQ(receiver.capture(&video, nullptr, nullptr, 3000), NDIlib_frame_type_video);
    EXPECT_EQ(video.timecode, 42);
    for (int i = 0; i < 8 * 2 * 4; ++i) ASSERT_EQ(video.p_data[i], uint8_t(i));
    receiver.freeVideo(&video);
    EXPECT_EQ(receiver.capture(&video, nullptr, nullptr, 0), NDIlib_frame_type_none);
  }
}

// A compressed picture as a sender writes it: the message header, then the payload.
std::vector<uint8_t> compressedMessage(const std::vector<uint8_t>& picture, int xres, int yres,
                                       int64_t timecode) {
  // Starts from the raw header and replaces the type and the length, since a compressed payload is
  // as long as the picture came out. The size is taken from the arguments and not from the
  // picture, which lets a test declare a wrong one.
  MessageHeader h = videoHeader(xres, yres, timecode);
  h.type = MessageType::compressedVideo;
  h.payloadBytes = picture.size();
  std::vector<uint8_t> bytes = encoded(h);
  bytes.insert(bytes.end(), picture.begin(), picture.end());
  return bytes;
}

TEST(TransportPeers, ReceiverDropsACompressedFrameThatDoesNotDecodeAndGoesOn) {
  FakeSenderLink link;
  auto& [fake, receiver] = link;
  auto stream = fake.acceptOne(5000);
  ASSERT_TRUE(stream);
  FramePool pool;
  MessageReader reader(pool, ~0u);
  ReceivedMessage hello;
  ASSERT_EQ(reader.read(*stream, 2000, 2000, hello), MessageReader::Result::message);
  ASSERT_EQ(hello.header.type, MessageType::hello);
  EXPECT_EQ(hello.header.videoCodings & WireProtocol::codingCompressed, WireProtocol::codingCompressed);

  std::vector<uint8_t> pixels(16 * 8 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i % 4 == 3 ? i : 100 + i % 7);
  kestrel::codec::VideoEncoder encoder({90, 1});
  std::vector<uint8_t> picture;
  ASSERT_TRUE(encoder.encode({pixels.data(), 16 * 4, NDIlib_FourCC_video_type_BGRA, 16, 8}, picture));
  std::vector<uint8_t> corrupt = picture;
  for (size_t i = corrupt.size() / 2; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  struct Sent {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Sent sent[] = {
      {"corrupt bands", compressedMessage(corrupt, 16, 8, 1)},
      {"header of another size", compressedMessage(picture, 16, 16, 2)},
      {"good", compressedMessage(picture, 16, 8, 3)},
  };
  for (const Sent& s : sent) ASSERT_TRUE(stream->writeAll(s.bytes.data(), s.bytes.size(), 1000)) << s.name;
  std::vector<uint8_t> raw = encoded(videoHeader(8, 2, 4));
  raw.resize(raw.size() + 8 * 2 * 4, 9);
  ASSERT_TRUE(stream->writeAll(raw.data(), raw.size(), 1000));

  // Only the good picture and the raw frame come, on the same connection.
  NDIlib_video_frame_v2_t video;
  ASSERT_EQ(receiver.capture(&video, nullptr, nullptr, 3000), NDIlib_frame_type_video);
  EXPECT_EQ(video.timecode, 3);
  ASSERT_EQ(video.xres, 16);
  ASSERT_EQ(video.FourCC, NDIlib_FourCC_video_type_BGRA);
  for (size_t i = 3; i < pixels.size(); i += 4)
    ASSERT_EQ(video.p_data[i], pixels[i]) << "alpha of pixel " << i / 4;
  receiver.freeVideo(&video);
  ASSERT_EQ(receiver.capture(&video, nullptr, nullptr, 3000), NDIlib_frame_type_video);
  EXPECT_EQ(video.timecode, 4);
  receiver.freeVideo(&video);
  EXPECT_FALSE(fake.acceptOne(200)) << "the receiver kept its connection";
}

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Small compressed messages of large pictures, faster than anyone captures:
// the receiver decodes only the few its queue can hand out, not every one.
TEST(TransportPeers, ReceiverDecodesLittleMoreThanItDelivers) {
  constexpr int side = 4096, bombs = 30;
  std::vector<uint8_t> pixels(size_t(side) * side * 4, 128);  // flat: a few hundred KB compressed
  kestrel::codec::VideoEncoder encoder({90, 1});
  std::vector<uint8_t> picture;
  ASSERT_TRUE(encoder.encode({pixels.data(), side * 4, NDIlib_FourCC_video_type_BGRA, side, side}, picture));
  FakeSender fake;
  NDIlib_recv_create_v3_t settings;
  const std::string url = fake.url();
  settings.source_to_connect_to.p_url_address = url.c_str();
  RecvInstance receiver(settings, TransportTimings{});
  auto stream = fake.acceptOne(5000);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(readOpening(*stream));
  auto framesIn = [&] {
    NDIlib_recv_performance_t total{}, dropped{};
    receiver.performance(&total, &dropped);
    return total.video_frames;
  };
  // The reference: one picture decoded and captured.
  double before = processCpuSeconds();
  std::vector<uint8_t> one = compressedMessage(picture, side, side, 0);
  ASSERT_TRUE(stream->writeAll(one.data(), one.size(), 5000));
  NDIlib_video_frame_v2_t video;
  ASSERT_EQ(receiver.capture(&video, nullptr, nullptr, 5000), NDIlib_frame_type_video);
  receiver.freeVideo(&video);
  const double oneDecode = processCpuSeconds() - before;
  // Then the bomb, nobody capturing meanwhile.
  before = processCpuSeconds();
  for (int k = 1; k <= bombs; ++k) {
    one = compressedMessage(picture, side, side, k);
    ASSERT_TRUE(stream->writeAll(one.data(), one.size(), 5000));
  }
  ASSERT_TRUE(waitUntil([&] { return framesIn() >= bombs + 1; }, 20000));
  const double bombCpu = processCpuSeconds() - before;
  int delivered = 0;
  while (receiver.capture(&video, nullptr, nullptr, 100) == NDIlib_frame_type_video) {
    ++delivered;
    receiver.freeVideo(&video);
  }
  std::printf(
      "[ figure ] %d compressed %dx%d pictures of %zu KB, none captured meanwhile: %.2f s of CPU "
      "(one decoded: %.3f s), %d delivered after\n",
      bombs, side, side, picture.size() / 1024, bombCpu, oneDecode, delivered);
  EXPECT_LE(delivered, int(ReceiveQueue::untakenWorkLimit));
  EXPECT_LT(bombCpu, oneDecode * 10) << "the receiver decoded frames nobody took";
}

// Each byte within the stall timeout, the frame never whole: the read's own
// deadline ends it, and the memory set aside for it goes.
TEST(TransportPeers, ReceiverDropsASenderThatTricklesAFrame) {
  FakeSender fake;
  NDIlib_recv_create_v3_t settings;
  const std::string url = fake.url();
  settings.source_to_connect_to.p_url_address = url.c_str();
  RecvInstance receiver(settings, quickTimings());  // stall timeout 300 ms
  auto first = fake.acceptOne(5000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(readOpening(*first));
  const std::vector<uint8_t> header = encoded(videoHeader(64, 64, 0));
  ASSERT_TRUE(first->writeAll(header.data(), header.size(), 1000));
  const Clock::time_point start = Clock::now();
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {  // a byte every 150 ms, 9 s at most
    const uint8_t byte = 7;
    closed = !first->writeAll(&byte, 1, 1000) || peerCloses(*first, 150);
  }
  const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  EXPECT_TRUE(closed) << "the trickle held the connection";
  EXPECT_LT(ms, 5000);
  std::printf("[ figure ] a 16 KiB frame trickled a byte every 150 ms: dropped after %ld ms\n", ms);
}

TEST(TransportPeers, ReceiverDropsASilentSender) {
  FakeSenderLink link;
  auto& [fake, receiver] = link;
  auto first = fake.acceptOne(5000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(readOpening(*first));
  EXPECT_TRUE(peerCloses(*first, 3000));  // no keepalive within the idle timeout
  EXPECT_TRUE(fake.acceptOne(5000));
}

// There is no hang-up flag as there is for senders: in each of these cases the sender under test
// has to do the closing.
struct BadReceiverCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<BadReceiverCase> badReceiverCases() {
  const auto helloBytes = receiverHello();
  // Puts a complete hello in front, so that the sender has accepted the receiver before it meets
  // the bad message.
  auto afterHello = [&](std::vector<uint8_t> more) {
    std::vector<uint8_t> bytes = helloBytes;
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  MessageHeader metadata;
  metadata.type = MessageType::metadata;
  metadata.payloadBytes = metadata.textBytes = 100;
  auto hugeText = encoded(metadata);
  // Text length at byte 16 and payload length at byte 8 are raised together. They still agree with
  // each other, and only the limit on text is broken, by one byte.
  put32(hugeText, 16, WireProtocol::maxTextBytes + 1);
  put64(hugeText, 8, WireProtocol::maxTextBytes + 1);
  // Declares 100 bytes of text and brings 40; the other 60 never come.
  auto cut = encoded(metadata);
  cut.resize(cut.size() + 40, 'a');
  // The empty case sends nothing at all, so only the hello timeout can end it. The hello cut to 20
  // bytes stops right before its bandwidth field.
  return {
      {"garbage instead of hello", std::vector<uint8_t>(64, 0xff)},
      {"no hello at all", {}},
      {"hello cut short", std::vector<uint8_t>(helloBytes.begin(), helloBytes.begin() + 20)},
      {"metadata text beyond the limit", afterHello(hugeText)},
      {"video from a receiver", afterHello(encoded(videoHeader(2, 2, 0)))},
      {"a second hello", afterHello(helloBytes)},
      {"stalls mid-message", afterHello(cut)},
  };
}

TEST(TransportPeers, SenderDropsABadReceiverAndKeepsTheGoodOne) {
  auto sender = unclockedSender("peers", quickTimings());
  const std::vector<sockaddr_in> peers = SourceUrl::parse(sender->url()).tcp;
  ASSERT_FALSE(peers.empty());
  NDIlib_recv_create_v3_t goodSettings;
  const std::string url = sender->url();
  goodSettings.source_to_connect_to.p_url_address = url.c_str();
  RecvInstance good(goodSettings, quickTimings());
  ASSERT_TRUE(waitUntil([&] { return sender->connectionCount(0) == 1; }, 5000));
  // Counted only after the good receiver has connected, so that its own descriptors and threads
  // are part of the baseline.
  const size_t descriptors = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  for (const BadReceiverCase& c : badReceiverCases()) {
    SCOPED_TRACE(c.name);
    SocketStream bad = SocketStream::connect(peers.back(), 1000);
    ASSERT_TRUE(bad.writeAll(c.bytes.data(), c.bytes.size(), 1000));
    EXPECT_TRUE(peerCloses(bad, 3000));
    // Back at one means that the bad peer is gone and the good one is still there. It is polled
    // because the peer may see the close before the sender's count has changed.
    EXPECT_TRUE(waitUntil([&] { return sender->connectionCount(0) == 1; }, 3000));
  }
  // Dropped peers leave neither a descriptor nor a thread behind.
  EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/fd") <= descriptors; }, 3000));
  // Polled, since a thread may end a little after its connection closes. Fewer than before is
  // accepted; more would be a leak that grows with every bad peer.
  EXPECT_TRUE(waitUntil([&] { return entries("/proc/self/task") <= threads; }, 3000));
  std::vector<uint8_t> pixels(4 * 4 * 4, 9);
  NDIlib_video_frame_v2_t frame;
  frame.xres = frame.yres = 4;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  frame.timecode = 3;
  // The count alone does not show that the good connection still works, so one frame has to arrive
  // through it.
  sender->sendVideo(&frame);
  NDIlib_video_frame_v2_t video;
  ASSERT_EQ(good.capture(&video, nullptr, nullptr, 3000), NDIlib_frame_type_video);
  EXPECT_EQ(video.timecode, 3);
  good.freeVideo(&video);
}

TEST(TransportPeers, StalledReceiverHoldsUpNeitherSenderNorOthers) {
  TransportTimings timings;
  timings.stallTimeoutMs = 20000;  // the stalled one stays connected for the whole test
  auto sender = unclockedSender("stalled", timings);
  const std::string url = sender->url();
  const std::vector<sockaddr_in> peers = SourceUrl::parse(url).tcp;
  ASSERT_FALSE(peers.empty());

  // Says hello, then never reads a byte.
  SocketStream stalled = SocketStream::connect(peers.back(), 1000);
  const auto helloBytes = receiverHello();
  ASSERT_TRUE(stalled.writeAll(helloBytes.data(), helloBytes.size(), 1000));
  NDIlib_recv_create_v3_t goodSettings;
  goodSettings.source_to_connect_to.p_url_address = url.c_str();
  RecvInstance good(goodSettings);
  // The stalled peer counts as connected on the strength of its hello, although it reads nothing.
  ASSERT_TRUE(waitUntil([&] { return sender->connectionCount(0) == 2; }, 5000));

  // One frame is 1920 * 1080 * 4 = 8,294,400 bytes and sixty are about 498 MB of pixels, so the
  // connection that is never read is sure to fill up.
  constexpr int width = 1920, height = 1080, sent = 60;
  std::vector<uint8_t> pixels(size_t(width) * height * 4, 1);
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  int64_t last = -1;
  for (int k = 0; k < sent; ++k) {
    frame.timecode = k;
    sender->sendVideo(&frame);
    NDIlib_video_frame_v2_t video;
    // Drains whatever has arrived without waiting, so the loop's pace depends on sendVideo alone.
    // Frames may be skipped on the way; only the newest timecode is kept.
    while (good.capture(&video, nullptr, nullptr, 0) == NDIlib_frame_type_video) {
      last = video.timecode;
      good.freeVideo(&video);
    }
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        NDIlib_video_frame_v2_t video;
        // Stops capturing once timecode 59 has been seen. Until then the 50 ms wait inside capture
        // paces the polling.
        if (last != sent - 1 && good.capture(&video, nullptr, nullptr, 50) == NDIlib_frame_type_video) {
          last = video.timecode;
          good.freeVideo(&video);
        }
        return last == sent - 1;
      },
      10000));
  // All of that happened while the stalled receiver still counted as connected.
  EXPECT_EQ(sender->connectionCount(0), 2);
  // Destruction does not wait for the stalled peer.
  const auto start = Clock::now();
  // Destroyed by hand so that it can be timed. The stall limit is 20 s here, so a destructor that
  // waited for the stalled peer would miss the 5 s bound.
  sender.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(TransportPeers, SenderDropsAReceiverThatStopsReading) {
  auto sender = unclockedSender("unread", quickTimings());
  const std::vector<sockaddr_in> peers = SourceUrl::parse(sender->url()).tcp;
  ASSERT_FALSE(peers.empty());
  SocketStream stalled = SocketStream::connect(peers.back(), 1000);
  const auto helloBytes = receiverHello();
  ASSERT_TRUE(stalled.writeAll(helloBytes.data(), helloBytes.size(), 1000));
  ASSERT_TRUE(waitUntil([&] { return sender->connectionCount(0) == 1; }, 5000));
  // More than any socket buffers hold, so the writer must block on the peer.
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 1920;
  frame.yres = 1080;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  // Twenty rounds of 20 ms last at least 400 ms, more than the 300 ms stall limit. The loop ends
  // early once the peer has been dropped.
  for (int k = 0; k < 20 && sender->connectionCount(0) == 1; ++k) {
    sender->sendVideo(&frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waitUntil([&] { return sender->connectionCount(0) == 0; }, 5000));
}

TEST(TransportPeers, SenderDropsAHelloTrickledInPastItsDeadline) {
  auto sender = unclockedSender("trickle", quickTimings());
  const std::vector<sockaddr_in> peers = SourceUrl::parse(sender->url()).tcp;
  ASSERT_FALSE(peers.empty());
  SocketStream slow = SocketStream::connect(peers.back(), 1000);
  const auto helloBytes = receiverHello();
  // One byte every 50 ms: never a stall as long as the 300 ms allowed, but
  // the whole hello would take seconds.
  const auto start = Clock::now();
  size_t sent = 0;
  bool dropped = false;
  while (sent < helloBytes.size() && !dropped) {
    dropped = !slow.writeAll(&helloBytes[sent], 1, 100);
    // Counts only the bytes that were accepted, so sent stays the index of the next byte to write.
    sent += !dropped;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A write can still succeed just after the other side has closed, so a read checks as well.
    // With a quiet sender that read lasts up to 100 ms, which makes the real pace about 150 ms a
    // byte, still below the stall limit.
    dropped = dropped || peerCloses(slow, 1);
  }
  const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(dropped) << "the whole hello got in";
  EXPECT_LT(sent, helloBytes.size());
  // The bound leaves room for the 300 ms deadline, one more pause and one more read.
  EXPECT_LT(heldMs, 1000) << "a slot held past the hello's deadline";
  EXPECT_EQ(sender->connectionCount(0), 0);
}

TEST(TransportPeers, AnotherUsersIdleConnectionsCannotLockThisUsersReceiversOut) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run a child as another user");
  auto sender = unclockedSender("slots", TransportTimings{});
  const std::string url = sender->url();
  // Another user fills every slot with receivers that say hello and then idle.
  DiscoveryChild flood({KESTREL_HELLO_IDLE, url, std::to_string(ConnectionSet::linkLimit)}, {}, 65534);
  ASSERT_EQ(flood.readLine(10000), "ready " + std::to_string(ConnectionSet::linkLimit));
  ASSERT_TRUE(waitUntil([&] { return sender->connectionCount(0) == int(ConnectionSet::linkLimit); }, 3000));

  // This user's receiver still gets in, and at once.
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_url_address = url.c_str();
  const auto start = Clock::now();
  RecvInstance good(settings);
  ASSERT_TRUE(waitUntil([&] { return good.connected(); }, 3000));
  std::printf("[ figures  ] connected beside %zu idle connections of another user after %lld ms\n",
              ConnectionSet::linkLimit,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  std::vector<uint8_t> pixels(4 * 4 * 4, 9);
  NDIlib_video_frame_v2_t frame;
  frame.xres = frame.yres = 4;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  frame.timecode = 5;
  ASSERT_TRUE(waitUntil(
      [&] {
        sender->sendVideo(&frame);
        NDIlib_video_frame_v2_t video;
        if (good.capture(&video, nullptr, nullptr, 100) != NDIlib_frame_type_video) return false;
        good.freeVideo(&video);
        return true;
      },
      3000));
  // The other user lost one slot (closed as that connection's threads end),
  // and cannot take it back: with the table full its new connections are
  // refused at once.
  const std::string oneFewer = "open " + std::to_string(ConnectionSet::linkLimit - 1);
  std::string open;
  EXPECT_TRUE(waitUntil(
      [&] {
        flood.writeLine("count");
        open = flood.readLine(3000);
        return open == oneFewer;
      },
      3000))
      << open;
  flood.writeLine("more 8");
  EXPECT_EQ(flood.readLine(5000), "closed 8");
  EXPECT_TRUE(good.connected());
}

// A hostile sender that sends what the receiver's hello did not ask for:
// the largest video there is (or audio to a metadata-only receiver). The
// receiver refuses it at the header, before its payload is read, hands out
// none of it, says so once however often the sender does it again, and still
// takes what it asked for.
TEST(TransportPeers, ReceiverCutsOffASenderOfWhatItDidNotAskFor) {
  MessageHeader bigVideo = videoHeader(8192, 8192, 7);
  MessageHeader bigCompressed = bigVideo;
  bigCompressed.type = MessageType::compressedVideo;
  bigCompressed.payloadBytes = 8192ull * 8192 * 4;
  const MessageHeader bigAudio = largestAudio();
  const MessageHeader smallAudio = audioHeader(48000, 2, 480, 5);
  MessageHeader text;
  text.type = MessageType::metadata;
  text.textBytes = 8;
  text.payloadBytes = 8;
  text.timecode = 5;
  struct Case {
    const char* name;
    NDIlib_recv_bandwidth_e bandwidth;
    MessageHeader asked;    // what it takes, sent first
    MessageHeader unasked;  // then this, which it must refuse
  };
  const Case cases[] = {
      {"video to an audio-only receiver", NDIlib_recv_bandwidth_audio_only, smallAudio, bigVideo},
      {"compressed video to an audio-only receiver", NDIlib_recv_bandwidth_audio_only, smallAudio,
       bigCompressed},
      {"video to a metadata-only receiver", NDIlib_recv_bandwidth_metadata_only, text, bigVideo},
      {"audio to a metadata-only receiver", NDIlib_recv_bandwidth_metadata_only, text, bigAudio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture captured;
    FakeSender fake;
    const std::string url = fake.url();
    NDIlib_recv_create_v3_t settings = receiveSettings(url);
    settings.bandwidth = c.bandwidth;
    RecvInstance receiver(settings, quickTimings());
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
      auto stream = fake.acceptOne(5000);
      ASSERT_TRUE(stream) << "round " << round;
      FramePool pool;
      MessageReader reader(pool, ~0u);
      ReceivedMessage hello;
      ASSERT_EQ(reader.read(*stream, 2000, 2000, hello), MessageReader::Result::message);
      ASSERT_EQ(hello.header.type, MessageType::hello);
      EXPECT_EQ(hello.header.bandwidth, int32_t(c.bandwidth)) << "its hello says what it asks for";
      std::vector<uint8_t> asked = encoded(c.asked);
      asked.resize(asked.size() + c.asked.payloadBytes, 'm');
      ASSERT_TRUE(stream->writeAll(asked.data(), asked.size(), 1000));
      // The unasked frame's header, then its payload a MiB at a time for as
      // long as the receiver reads: one that read the payload takes all of it.
      const std::vector<uint8_t> header = encoded(c.unasked);
      ASSERT_TRUE(stream->writeAll(header.data(), header.size(), 1000));
      const std::vector<uint8_t> chunk(1 << 20, 0x40);
      uint64_t written = 0;
      while (written < c.unasked.payloadBytes && stream->writeAll(chunk.data(), chunk.size(), 1000))
        written += chunk.size();
      std::printf("[ figures  ] %s, round %d: %.0f of %.0f MiB of payload taken before the cut\n", c.name,
                  round, written / 1048576.0, c.unasked.payloadBytes / 1048576.0);
      EXPECT_LT(written, c.unasked.payloadBytes / 4) << "the receiver read the payload it did not ask for";
      EXPECT_TRUE(peerCloses(*stream, 3000));
    }
    // What it asked for came, each round; nothing else did.
    int askedFrames = 0;
    NDIlib_video_frame_v2_t video;
    NDIlib_audio_frame_v2_t audio;
    NDIlib_metadata_frame_t metadata;
    for (;;) {
      const NDIlib_frame_type_e type = receiver.capture(&video, &audio, &metadata, 200);
      if (type == NDIlib_frame_type_none) break;
      ASSERT_EQ(uint32_t(type), uint32_t(c.asked.type == MessageType::audio ? NDIlib_frame_type_audio
                                                                            : NDIlib_frame_type_metadata));
      if (type == NDIlib_frame_type_audio) receiver.freeAudio(&audio);
      if (type == NDIlib_frame_type_metadata) receiver.freeMetadata(&metadata);
      ++askedFrames;
    }
    EXPECT_EQ(askedFrames, rounds);
    EXPECT_EQ(captured.linesWith("did not ask for").size(), 1u) << "said once, through the reporter";
    EXPECT_EQ(captured.linesWith("kestrel-ndi: ").size(), captured.linesWith("did not ask for").size());
  }
}

// Resident memory now, and the most since peakReset().
size_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return size_t(std::atoll(line.c_str() + std::strlen(field)));
  return 0;
}
bool peakReset() { return std::ofstream("/proc/self/clear_refs") << "5" ? true : false; }

// A hostile sender of the wire's largest audio, 64 channels of 2^20 samples
// at 1 MHz (256 MiB a frame), two frames a second, to a receiver read with
// and without frame sync. The receiver keeps a bounded part of each frame
// and counts the rest dropped; the process grows by far less than a frame;
// no frame-sync capture waits on the work of a frame.
TEST(TransportPeers, ReceiverBoundsTheAudioOfAHostileSender) {
  constexpr size_t MiB = size_t(1) << 20;
  const MessageHeader largest = largestAudio();
  const std::vector<uint8_t> header = encoded(largest);
  std::vector<float> samples(MiB / sizeof(float));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 97) / 97.0f - 0.5f;
  constexpr int framesSent = 6;
  for (const bool frameSync : {false, true}) {
    SCOPED_TRACE(frameSync ? "with frame sync" : "captured");
    FakeSender fake;
    const std::string url = fake.url();
    NDIlib_recv_create_v3_t settings = receiveSettings(url);
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    NDIlib_framesync_instance_t sync = frameSync ? NDIlib_framesync_create(receiver) : nullptr;
    auto stream = fake.acceptOne(5000);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(readOpening(*stream));
    const size_t residentKiB = statusKiB("VmRSS:");
    const bool peakKnown = peakReset();

    // The consumer: 60 calls a second, as a player would make them.
    std::atomic<bool> sending{true};
    std::vector<double> callMs;
    int calls = 0, largestKeptSamples = 0;
    size_t largestKeptBytes = 0;
    std::thread consumer([&] {
      while (sending.load()) {
        NDIlib_audio_frame_v2_t audio;
        const auto before = Clock::now();
        if (sync) {
          NDIlib_framesync_capture_audio(sync, &audio, 48000, 2, 800);
          callMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
          NDIlib_framesync_free_audio(sync, &audio);
          ++calls;
          std::this_thread::sleep_for(std::chrono::milliseconds(16));
        } else if (NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 100) ==
                   NDIlib_frame_type_audio) {
          largestKeptSamples = std::max(largestKeptSamples, audio.no_samples);
          largestKeptBytes = std::max(largestKeptBytes,
                                      size_t(audio.no_samples) * size_t(audio.no_channels) * sizeof(float));
          NDIlib_recv_free_audio_v2(receiver, &audio);
          ++calls;
        }
      }
    });
    int written = 0;
    const auto start = Clock::now();
    for (int k = 0; k < framesSent; ++k) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * k));
      bool ok = stream->writeAll(header.data(), header.size(), 2000);
      for (uint64_t left = largest.payloadBytes; ok && left > 0; left -= MiB)
        ok = stream->writeAll(samples.data(), MiB, 2000);
      if (!ok) break;
      ++written;
    }
    // The last frame has been taken off the queue, or dropped from it.
    NDIlib_recv_performance_t total, dropped;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      NDIlib_recv_get_performance(receiver, &total, &dropped);
    } while (total.audio_frames < written && Clock::now() < deadline);
    sending.store(false);
    consumer.join();
    const size_t peakKiB = statusKiB("VmHWM:");
    if (sync) NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(receiver);

    const double grownMB = (double(peakKiB) - double(residentKiB)) * 1024 / 1e6;
    std::sort(callMs.begin(), callMs.end());
    auto percentile = [&](double share) {
      return callMs.empty() ? 0 : callMs[size_t(share * (callMs.size() - 1))];
    };
    const double longestMs = percentile(1.0);
    std::printf(
        "[ figures  ] %s: %d of %d frames of 256 MiB written; %lld arrived, %lld counted dropped; "
        "%d calls; peak growth %.0f MB\n",
        frameSync ? "frame sync" : "capture", written, framesSent, (long long)total.audio_frames,
        (long long)dropped.audio_frames, calls, grownMB);
    if (sync)
      std::printf(
          "[ figures  ] frame-sync audio capture: median %.3f ms, 99th percentile %.3f ms, longest %.3f ms "
          "(goal: 5 ms)\n",
          percentile(0.5), percentile(0.99), longestMs);
    EXPECT_EQ(written, framesSent) << "the receiver stopped reading";
    EXPECT_EQ(total.audio_frames, written);
    EXPECT_EQ(dropped.audio_frames, written) << "every frame lost samples, and the stats say so";
    if (peakKnown) {
      EXPECT_LT(grownMB, 200) << "the receiver holds the frames it was sent";
    } else {
      std::printf("[ skipped  ] the peak of resident memory cannot be reset here: growth not checked\n");
    }
    if (sync) {
      // 5 ms is the goal (the figure above); a call that waits on a frame's work crosses a second.
      EXPECT_LT(longestMs, 1000);
      EXPECT_GT(calls, 0);
    } else {
      EXPECT_GT(calls, 0);
      EXPECT_LE(largestKeptBytes, ReceiveQueue::audioFrameByteLimit);
      EXPECT_LE(largestKeptSamples, int(ReceiveQueue::audioSecondsLimit * largest.sampleRate) + 1);
    }
  }
}

TEST(TransportPeers, ReceiverBacksOffFromASenderThatDeliversNothing) {
  // Accepts, reads the opening and hangs up: a broken sender.
  FakeSenderLink link;
  auto& [fake, receiver] = link;
  // The receiver pauses 20, 40, ... up to 500 ms after each such session.
  // Each pause starts only after this side hung up, so the gap between two
  // accepts is at least that pause however busy the machine: a receiver
  // that does not back off breaks it, one that gives up never comes back.
  constexpr size_t sessionsWatched = 6;
  std::vector<Clock::time_point> accepted;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (accepted.size() < sessionsWatched && Clock::now() < end) {
    auto session = fake.acceptOne(100);
    if (!session) continue;
    accepted.push_back(Clock::now());
    readOpening(*session);
    session->shutdown();
  }
  ASSERT_EQ(accepted.size(), sessionsWatched) << "the receiver stopped coming back";
  int pauseMs = 20;
  for (size_t k = 1; k < accepted.size(); ++k, pauseMs = std::min(2 * pauseMs, 500)) {
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(accepted[k] - accepted[k - 1]);
    std::printf("[ figures  ] gap before session %zu: %.1f ms (pause %d ms)\n", k + 1, gap.count() / 1000.0,
                pauseMs);
    EXPECT_GE(gap, std::chrono::milliseconds(pauseMs)) << "before session " << k + 1;
  }
}

TEST(TransportPeers, ReceiverUrlParsing) {
  struct Case {
    const char* name;
    const char* url;
    size_t peers;
  };
  // One bad entry empties the whole list, as the trailing comma shows: the address before it is
  // valid and still does not count. Ports run from 1 to 65535, and host names are not looked up.
  const Case cases[] = {
      {"one address", "tcp://127.0.0.1:5000", 1},
      {"without prefix", "127.0.0.1:5000", 1},
      {"two addresses", "tcp://10.1.2.3:7,127.0.0.1:8", 2},
      {"empty", "", 0},
      {"no port", "tcp://127.0.0.1", 0},
      {"port zero", "tcp://127.0.0.1:0", 0},
      {"port too large", "tcp://127.0.0.1:65536", 0},
      {"port with letters", "tcp://127.0.0.1:80a", 0},
      {"host name", "tcp://localhost:80", 0},
      {"trailing comma", "tcp://127.0.0.1:80,", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceUrl::parse(c.url).tcp.size(), c.peers) << c.name;
}

}  // namespace
