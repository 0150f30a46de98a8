// The send and receive C operations end to end between processes and within
// one, through the shared library: pixels on the same-host path and on TCP,
// the async buffer rule, the receive queue, clocking, reconnection, tally,
// metadata and audio.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "DiscoveryChild.h"
#include "NDIlib.h"
#include "SameHostTesting.h"
#include "TransportPattern.h"
#include "TransportTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test runs between one initialize and one destroy of the library. GoogleTest destroys the
// locals of a test body before it calls TearDown, so senders and receivers held in a test are gone
// before the library is shut down. Handles must not be kept in statics or in the fixture itself,
// where they would outlive that call.
class Transport : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a library
  // that did not start; TearDown still runs.
  void SetUp() override { ASSERT_TRUE(NDIlib_initialize()); }
  void TearDown() override { NDIlib_destroy(); }
};

// Senders are created with the bare name, while receivers connect by the name this returns.
// Passing the bare name to a receiver would break the pairing the tests rely on.
std::string display(const std::string& name) { return kestrel::ndi::sourceDisplayName(name.c_str()); }

// The packed bytes a receiver must see for frame `k` sent as `sent` and
// delivered as `delivered`.
std::vector<uint8_t> expectedPixels(uint32_t sent, uint32_t delivered, int width, int height, int64_t k) {
  const size_t rowBytes = size_t(width) * bytesPerPixel(sent);
  // A stride of exactly one row makes the reference packed, whatever padding the sender used.
  std::vector<uint8_t> packed = patternFrame(sent, width, height, rowBytes, k);
  // With no conversion the pattern itself is the answer, for two-byte and four-byte formats alike.
  // Past this point the result has four bytes per pixel.
  if (sent == delivered) return packed;
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
  const bool rgb = delivered == NDIlib_FourCC_video_type_RGBX || delivered == NDIlib_FourCC_video_type_RGBA;
  for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
    uint8_t* px = &out[4 * i];
    if (sent == NDIlib_FourCC_video_type_UYVY) {
      // Two neighbouring pixels share four bytes: U, Y of the left, V, Y of the right. For i = 5
      // the group starts at byte 8, the luma is pair[3] (byte 11) and the chroma bytes are 8 and
      // 10. Counting pairs over the whole picture instead of per row works only for even widths:
      // at width 98, row 1 starts at i = 98, byte 196, just where its first pair starts.
      const uint8_t* pair = &packed[4 * (i / 2)];
      Bt601Reference::toBGR(pair[1 + 2 * (i % 2)], pair[0], pair[2], px);
      // UYVY carries no alpha, so the fourth byte must come out opaque, also when the delivered
      // format is an X one.
      px[3] = 255;
    } else {
      std::memcpy(px, &packed[4 * i], 4);
      // The four-byte formats differ only in whether red or blue comes first, so one swap converts
      // either way and the fourth byte passes through unchanged.
      std::swap(px[0], px[2]);
      // Skips the swap below, which would turn a pixel sent as BGRA and delivered as RGBA back
      // into BGRA.
      continue;
    }
    // The reference conversion writes blue first, so only the RGB deliveries need reordering.
    if (rgb) std::swap(px[0], px[2]);
  }
  return out;
}

// Compares a captured frame with the pattern of the frame its timecode names.
::testing::AssertionResult framesMatch(const NDIlib_video_frame_v2_t& frame, uint32_t sent,
                                       uint32_t delivered, int width, int height) {
  // The size and stride are checked before any pixel is read, because the byte loop trusts them:
  // it runs over width × height × bytes per pixel of the expected picture, not over what the frame
  // claims to hold.
  if (frame.xres != width || frame.yres != height)
    return ::testing::AssertionFailure() << "size " << frame.xres << "x" << frame.yres;
  if (uint32_t(frame.FourCC) != delivered) return ::testing::AssertionFailure() << "FourCC " << frame.FourCC;
  const size_t rowBytes = size_t(width) * bytesPerPixel(delivered);
  // Delivered rows must be packed even when the sent ones were padded: 98 BGRX pixels sent with 12
  // extra bytes a row must still arrive with a stride of 392.
  if (frame.line_stride_in_bytes != int(rowBytes))
    return ::testing::AssertionFailure() << "stride " << frame.line_stride_in_bytes;
  // The tests that use this put the frame number in the timecode, which selects the pattern. A
  // frame is therefore judged against its own content even if others were skipped before it, and a
  // picture paired with another frame's timecode fails.
  const std::vector<uint8_t> expected = expectedPixels(sent, delivered, width, height, frame.timecode);
  for (size_t i = 0; i < expected.size(); ++i)
    if (frame.p_data[i] != expected[i])
      return ::testing::AssertionFailure() << "frame " << frame.timecode << " byte " << i << " is "
                                           << int(frame.p_data[i]) << ", expected " << int(expected[i]);
  return ::testing::AssertionSuccess();
}

// The two paths between processes on one host: shared memory unless the
// sender's setting forces TCP.
struct Path {
  const char* name;
  // Given to the sender's process only; the receiver in the test process gets no setting and has
  // to follow what the sender offers.
  DiscoveryChild::Env senderEnv;
  // Whether the receiver is expected to map the sender's slots. The tests compare it for equality,
  // so both a silent fall back to TCP and an unexpected mapping fail.
  bool shared;
};
const Path paths[] = {{"same-host path", {}, true}, {"TCP", {{"KESTREL_NDI_TRANSPORT", "tcp"}}, false}};

struct FourCCCase {
  const char* name;
  // Formats are kept as text because the same string goes on the child's command line and through
  // fourCCFromText for the comparison.
  const char* sent;
  NDIlib_recv_color_format_e format;
  const char* delivered;
  int width;
  int height;
  // Extra bytes after each sent row; they must not show up in the delivered picture.
  int padBytes;
};

TEST_F(Transport, EveryFourCCArrivesByteExactFromAnotherProcess) {
  // The small size has an even width, as UYVY needs, that is not a multiple of four, and an odd
  // height, so code that works on blocks of pixels or rows has a remainder to handle.
  const FourCCCase cases[] = {
      {"BGRA as sent", "BGRA", NDIlib_recv_color_format_BGRX_BGRA, "BGRA", 98, 37, 0},
      {"BGRX as sent", "BGRX", NDIlib_recv_color_format_BGRX_BGRA, "BGRX", 98, 37, 0},
      {"RGBA reordered to BGRA", "RGBA", NDIlib_recv_color_format_BGRX_BGRA, "BGRA", 98, 37, 0},
      {"RGBX reordered to BGRX", "RGBX", NDIlib_recv_color_format_BGRX_BGRA, "BGRX", 98, 37, 0},
      {"UYVY converted to BGRX", "UYVY", NDIlib_recv_color_format_BGRX_BGRA, "BGRX", 98, 37, 0},
      {"UYVY converted to RGBX", "UYVY", NDIlib_recv_color_format_RGBX_RGBA, "RGBX", 98, 37, 0},
      {"UYVY kept for UYVY_BGRA", "UYVY", NDIlib_recv_color_format_UYVY_BGRA, "UYVY", 98, 37, 0},
      {"BGRA reordered to RGBA", "BGRA", NDIlib_recv_color_format_RGBX_RGBA, "RGBA", 98, 37, 0},
      {"BGRX reordered for UYVY_RGBA", "BGRX", NDIlib_recv_color_format_UYVY_RGBA, "RGBX", 98, 37, 0},
      {"RGBA kept for fastest", "RGBA", NDIlib_recv_color_format_fastest, "RGBA", 98, 37, 0},
      {"padded BGRX rows arrive packed", "BGRX", NDIlib_recv_color_format_best, "BGRX", 98, 37, 12},
      {"padded UYVY rows arrive converted", "UYVY", NDIlib_recv_color_format_BGRX_BGRA, "BGRX", 98, 37, 6},
      {"1080p BGRA", "BGRA", NDIlib_recv_color_format_BGRX_BGRA, "BGRA", 1920, 1080, 0},
  };
  // Fewer than the four frames the receive queue holds, so frames that arrive before the first
  // capture do not push each other out.
  constexpr int frames = 3;
  for (const Path& path : paths) {
    for (const FourCCCase& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.name);
      // A fresh name for each case keeps the receiver from finding the sender of the case before.
      const std::string name = uniqueSourceName("fourcc");
      DiscoveryChild child({KESTREL_TRANSPORT_SENDER, name, c.sent, std::to_string(c.width),
                            std::to_string(c.height), std::to_string(frames), std::to_string(c.padBytes)},
                           path.senderEnv);
      // An ASSERT leaves the whole test, not only this case; the trace above tells which path and
      // format it was.
      ASSERT_TRUE(child.started());
      // The receiver is made only after the child reports ready, and frames are captured only
      // after it reports them sent, so a child that fails to start or send shows up here and not
      // as a missing picture.
      ASSERT_EQ(child.readLine(10000), "ready");
      OwnedReceiver receiver(display(name), nullptr, c.format);
      ASSERT_NE(receiver.handle, nullptr);
      ASSERT_EQ(child.readLine(15000), "sent");
      // The sender's slot may skip frames for a busy connection; the last one always arrives.
      int64_t last = -1;
      // Whether the slots were mapped while a frame was held: the receiver
      // may let go of its mappings between frames.
      bool mappingSeen = false;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      // Stops at the last frame, or after ten seconds so that a lost frame fails the check below
      // instead of hanging the test.
      while (last != frames - 1 && Clock::now() < deadline) {
        CapturedVideo video(receiver.handle, 500);
        if (!video.valid) continue;
        mappingSeen = mappingSeen || slotMappings() > 0;
        // Gaps are allowed, but a repeated or late frame is not. Starting from -1 lets frame 0
        // pass.
        EXPECT_GT(video.frame.timecode, last);
        last = video.frame.timecode;
        EXPECT_TRUE(
            framesMatch(video.frame, fourCCFromText(c.sent), fourCCFromText(c.delivered), c.width, c.height));
      }
      EXPECT_EQ(last, frames - 1);
      EXPECT_EQ(mappingSeen, path.shared);
    }
  }
}

TEST_F(Transport, ResolutionChangesMidStreamArriveByteExact) {
  // Frame k uses entry k % 4 of both arrays, so the size goes up, down and up again, and 12 frames
  // go round three times. The widths are even because the UYVY case uses them too.
  const int widths[] = {98, 1920, 64, 1280};
  const int heights[] = {37, 1080, 2, 720};
  auto list = [](const int* values) {
    std::string text;
    // Builds the comma-separated form the child takes, here "98,1920,64,1280".
    for (int i = 0; i < 4; ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text;
  };
  struct Case {
    const char* sent;
    const char* delivered;
  };
  const Case cases[] = {{"BGRA", "BGRA"}, {"UYVY", "BGRX"}};
  constexpr int frames = 12;
  for (const Path& path : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.sent);
      const std::string name = uniqueSourceName("sizes");
      // Clocked, so that the sender's one-frame slot has no reason to skip one.
      DiscoveryChild child({KESTREL_TRANSPORT_SENDER, name, c.sent, list(widths), list(heights),
                            std::to_string(frames), "0", "30"},
                           path.senderEnv);
      ASSERT_EQ(child.readLine(10000), "ready");
      OwnedReceiver receiver(display(name), nullptr);
      int64_t last = -1;
      // One flag for each size. The last frame alone sets one of them (11 % 4 = 3, the 1280x720
      // entry), so the demand for at least two below means that a change of size was really seen.
      std::vector<bool> sizesSeen(4, false);
      bool mappingSeen = false;  // while a frame was held, as above
      const auto deadline = Clock::now() + std::chrono::seconds(15);
      while (last != frames - 1 && Clock::now() < deadline) {
        CapturedVideo video(receiver.handle, 500);
        if (!video.valid) continue;
        mappingSeen = mappingSeen || slotMappings() > 0;
        last = video.frame.timecode;
        // The size follows from the frame's own number, not from a count of captures, so a skipped
        // frame does not shift the ones after it: frame 5 must be 1920x1080 whatever came before.
        const size_t k = size_t(last) % 4;
        EXPECT_TRUE(framesMatch(video.frame, fourCCFromText(c.sent), fourCCFromText(c.delivered), widths[k],
                                heights[k]));
        sizesSeen[k] = true;
      }
      EXPECT_EQ(last, frames - 1);
      // A receiver still busy with a large frame skips to the newest, as it
      // should, so a slow machine may miss a size; it never misses them all
      // but the last.
      EXPECT_GE(std::count(sizesSeen.begin(), sizesSeen.end(), true), 2);
      EXPECT_EQ(mappingSeen, path.shared);
    }
  }
}

TEST_F(Transport, SenderProcessKilledMidStreamThenReplaced) {
  const std::string name = uniqueSourceName("killed");
  // One receiver outlives both senders. It exists before the first one starts and has to find the
  // replacement, which uses the same name, without being created again.
  OwnedReceiver receiver(display(name), nullptr);
  ASSERT_NE(receiver.handle, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first sender" : "replacement");
    // 600 frames at 60 a second last about ten seconds, so the child is normally still sending
    // when it is killed after five good frames.
    DiscoveryChild child({KESTREL_TRANSPORT_SENDER, name, "BGRA", "640", "360", "600", "0", "60"});
    ASSERT_EQ(child.readLine(10000), "ready");
    int whole = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Only whole frames count here, and a capture that times out is simply tried again, which
    // leaves the receiver up to ten seconds to connect or reconnect.
    while (whole < 5 && Clock::now() < deadline) {
      CapturedVideo video(receiver.handle, 500);
      if (video.valid &&
          framesMatch(video.frame, NDIlib_FourCC_video_type_BGRA, NDIlib_FourCC_video_type_BGRA, 640, 360))
        ++whole;
    }
    EXPECT_EQ(whole, 5);
    // SIGKILL cannot be caught, so the sender gets no chance to close its connection or release
    // its shared memory.
    child.kill(SIGKILL);
    // The process must be gone before the queue is drained; otherwise new frames could keep the
    // loop below running.
    ASSERT_TRUE(child.waitExit(5000));
    // Whatever was queued from the dead process is whole too.
    for (;;) {
      CapturedVideo video(receiver.handle, 300);
      // 300 ms without a frame counts as drained. It also means that the five frames of the second
      // round come from the replacement and are not leftovers.
      if (!video.valid) break;
      EXPECT_TRUE(
          framesMatch(video.frame, NDIlib_FourCC_video_type_BGRA, NDIlib_FourCC_video_type_BGRA, 640, 360));
    }
  }
}

TEST_F(Transport, ReceiverProcessKilledMidStreamLeavesTheSenderWell) {
  const std::string name = uniqueSourceName("receiver-killed");
  OwnedSender sender(name);
  ASSERT_NE(sender.handle, nullptr);
  constexpr int width = 1920, height = 1080;
  // The frame count is far more than the child can take in before it is killed, so it does not
  // leave by itself.
  DiscoveryChild child({KESTREL_TRANSPORT_RECEIVER, display(name), "BGRA", std::to_string(width),
                        std::to_string(height), "1000000"});
  ASSERT_TRUE(child.started());
  std::vector<uint8_t> pixels = patternFrame(NDIlib_FourCC_video_type_BGRA, width, height, width * 4, 0);
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  frame.timecode = 0;
  // Waits for the connection before the first send, so the loop below starts with a receiver that
  // can be lost.
  ASSERT_TRUE(waitUntil([&] { return NDIlib_send_get_no_connections(sender.handle, 100) == 1; }, 10000));
  bool killed = false;
  // Frames keep going out while the receiver dies in the middle of one.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
    // Until the kill this waits up to 10 ms for the child's line on each turn; after it, the short
    // circuit skips the read and frames go out without that pause. A frame is 1920 × 1080 × 4 =
    // 8,294,400 bytes, so the death can easily fall inside one.
    if (!killed && child.readLine(10) == "connected") {
      child.kill(SIGKILL);
      killed = true;
    }
    // A count of zero is the proof that the sender noticed the loss. It is asked only after the
    // kill, and sending goes on until then.
    if (killed && NDIlib_send_get_no_connections(sender.handle, 0) == 0) break;
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(NDIlib_send_get_no_connections(sender.handle, 0), 0);
  // And the next receiver is served as before.
  OwnedReceiver next(display(name), nullptr);
  EXPECT_TRUE(waitUntil(
      [&] {
        // Sends again on each try, since the new receiver may not have been connected when an
        // earlier frame went out.
        NDIlib_send_send_video_async_v2(sender.handle, &frame);
        CapturedVideo video(next.handle, 50);
        return video.valid;
      },
      10000));
}

TEST_F(Transport, SlowConsumerGetsTheNewestFourFramesInOrder) {
  const std::string name = uniqueSourceName("slow");
  OwnedSender sender(name, /*clockVideo=*/true);
  ASSERT_NE(sender.handle, nullptr);
  OwnedReceiver receiver(display(name), nullptr);
  // The receiver must be connected before frame 0, or the first frames would go to nobody.
  ASSERT_GE(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  std::vector<uint8_t> pixels = patternFrame(NDIlib_FourCC_video_type_BGRA, 64, 8, 256, 0);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 64;
  frame.yres = 8;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.frame_rate_N = 200;  // paced, so the sender's slot has no reason to skip any
  frame.frame_rate_D = 1;
  frame.p_data = pixels.data();
  // 20 frames at 200 a second take about 100 ms, and nothing is captured meanwhile, so the queue
  // overflows many times over.
  constexpr int sent = 20;
  for (int k = 0; k < sent; ++k) {
    frame.timecode = k;
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
  }
  char done[] = "<done/>";
  NDIlib_metadata_frame_t marker;
  marker.p_data = done;
  // Sent last on purpose: its arrival is the signal that the frames are in.
  NDIlib_send_send_metadata(sender.handle, &marker);

  // Metadata follows the last frame on the wire: once it is here, so are all frames.
  NDIlib_metadata_frame_t metadata;
  // The null video record leaves the pictures in the queue, where they are counted afterwards.
  // Capturing video here would take away what the test wants to measure.
  ASSERT_EQ(captureSkippingNotes(receiver.handle, nullptr, &metadata, 5000), NDIlib_frame_type_metadata);
  EXPECT_STREQ(metadata.p_data, done);
  NDIlib_recv_free_metadata(receiver.handle, &metadata);
  std::vector<int64_t> kept;
  for (;;) {
    CapturedVideo video(receiver.handle, 200);
    if (!video.valid) break;
    kept.push_back(video.frame.timecode);
  }
  // The queue holds four and drops the oldest, so the newest four remain. A
  // sender slot may itself skip a frame when its writer is descheduled for
  // longer than the pacing interval (as under ThreadSanitizer), so only the
  // newest frame is certain; the rest must be recent and in order.
  ASSERT_EQ(kept.size(), 4u);
  // With nothing skipped, the four kept are 16, 17, 18 and 19.
  EXPECT_EQ(kept.back(), sent - 1);
  // Sorted and without equal neighbours means strictly rising: neither reordered nor delivered
  // twice.
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()) &&
              std::adjacent_find(kept.begin(), kept.end()) == kept.end());
  // Allows the oldest to be frame 12, that is, four of the last eight skipped by the sender's
  // slot.
  EXPECT_GE(kept.front(), sent - 8);
}

TEST_F(Transport, FourReceiversEachGetWholeFramesToTheLast) {
  const std::string name = uniqueSourceName("fanout");
  OwnedSender sender(name, /*clockVideo=*/true);
  ASSERT_NE(sender.handle, nullptr);
  constexpr int receivers = 4, width = 320, height = 180, sent = 20;
  std::vector<std::unique_ptr<OwnedReceiver>> owned;
  for (int i = 0; i < receivers; ++i)
    owned.push_back(std::make_unique<OwnedReceiver>(display(name), nullptr));
  // Sending starts only once all four are connected, so each of them has the chance to get every
  // frame.
  ASSERT_TRUE(
      waitUntil([&] { return NDIlib_send_get_no_connections(sender.handle, 100) == receivers; }, 5000));
  // A receiver's connection may skip a frame when its writer falls behind;
  // every frame it does get is whole, in order, and the last one arrives.
  std::vector<int64_t> last(receivers, -1);
  // Each thread writes only its own element of these two vectors, and the main thread reads them
  // after the joins, so no lock is needed.
  std::vector<int> broken(receivers, 0);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run; everything
  // else is shared by reference.
  for (int i = 0; i < receivers; ++i)
    threads.emplace_back([&, i] {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (last[i] < sent - 1 && Clock::now() < deadline) {
        CapturedVideo video(owned[i]->handle, 200);
        if (!video.valid) continue;
        // A frame that repeats or goes backwards counts as broken, just like one with wrong bytes.
        // The thread only counts, and the checks are made on the main thread.
        if (video.frame.timecode <= last[i] || !framesMatch(video.frame, NDIlib_FourCC_video_type_BGRA,
                                                            NDIlib_FourCC_video_type_BGRA, width, height))
          ++broken[i];
        last[i] = video.frame.timecode;
      }
    });
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.frame_rate_N = 100;
  frame.frame_rate_D = 1;
  std::vector<uint8_t> pixels;
  for (int k = 0; k < sent; ++k) {
    pixels = patternFrame(NDIlib_FourCC_video_type_BGRA, width, height, width * 4, k);
    frame.p_data = pixels.data();
    frame.timecode = k;
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last, std::vector<int64_t>(receivers, sent - 1));
  EXPECT_EQ(broken, std::vector<int>(receivers, 0));
}

TEST_F(Transport, SenderMayOverwriteItsBufferRightAfterTheNextCall) {
  const std::string name = uniqueSourceName("buffer");
  OwnedSender sender(name);
  // BGRX is asked for in the fastest format, so it must arrive as it was sent and is compared
  // without any conversion.
  OwnedReceiver receiver(display(name), nullptr, NDIlib_recv_color_format_fastest);
  ASSERT_GE(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  constexpr int width = 320, height = 180, sent = 120;
  // Written by the consumer thread; atomic because its loop and the checks after the join share
  // them with the main thread.
  std::atomic<int64_t> last{-1};
  std::atomic<int> wrong{0};
  std::thread consumer([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (last.load() != sent - 1 && Clock::now() < deadline) {
      CapturedVideo video(receiver.handle, 200);
      if (!video.valid) continue;
      last = video.frame.timecode;
      if (!framesMatch(video.frame, NDIlib_FourCC_video_type_BGRX, NDIlib_FourCC_video_type_BGRX, width,
                       height))
        ++wrong;
    }
  });
  // Two buffers used in turn, each scribbled over as soon as the library may no longer read it.
  std::vector<uint8_t> buffers[2];
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = height;
  frame.FourCC = NDIlib_FourCC_video_type_BGRX;
  for (int k = 0; k < sent; ++k) {
    // Frame k uses buffer k % 2. Refilling it is allowed because the call for frame k - 1 already
    // ended the library's use of frame k - 2, which was in it.
    std::vector<uint8_t>& buffer = buffers[k % 2];
    buffer = patternFrame(NDIlib_FourCC_video_type_BGRX, width, height, width * 4, k);
    frame.p_data = buffer.data();
    frame.timecode = k;
    // This call takes over the new buffer and gives back the one before, so the overwrite must
    // come after it and not earlier.
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
    // The buffer of frame k - 1: for k = 5 that is buffer 0, which held frame 4. For k = 0 it is
    // still empty and the fill does nothing.
    std::vector<uint8_t>& previous = buffers[(k + 1) % 2];
    // If the library still read the old buffer after the call, these bytes would reach the
    // receiver and framesMatch would count the frame as wrong.
    std::fill(previous.begin(), previous.end(), 0xA5);
  }
  // A null frame gives back the last buffer without sending another picture, which makes the
  // overwrite that follows legal. Frame 119 was in buffer 1.
  NDIlib_send_send_video_async_v2(sender.handle, nullptr);
  std::fill(buffers[(sent - 1) % 2].begin(), buffers[(sent - 1) % 2].end(), 0x5A);
  consumer.join();
  EXPECT_EQ(last.load(), sent - 1);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Transport, ClockedVideoIsPacedToTheFrameRate) {
  OwnedSender sender(uniqueSourceName("clock"), /*clockVideo=*/true);
  ASSERT_NE(sender.handle, nullptr);
  std::vector<uint8_t> pixels(32 * 4 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 32;
  frame.yres = 4;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.frame_rate_N = 30000;
  frame.frame_rate_D = 1001;
  frame.p_data = pixels.data();
  const auto start = Clock::now();
  // No receiver is connected: the pacing has to hold for the caller even when nobody takes the
  // frames.
  for (int k = 0; k < 30; ++k) NDIlib_send_send_video_async_v2(sender.handle, &frame);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 29 periods of 33.4 ms: unpaced, or paced at twice the period, is a fault;
  // a busy machine's late wake-ups are not carried from one frame to the next.
  EXPECT_GT(seconds, 0.8);
  // The period is 1001 / 30000 s = 33.4 ms, so 29 of them last 0.97 s. At twice the period they
  // would last 1.94 s, just over this limit.
  EXPECT_LT(seconds, 1.9);
}

// The pacing wait belongs to the caller, not to the frame: a clocked frame
// reaches the receiver while its send call is still holding the caller back.
TEST_F(Transport, ClockedFrameGoesOutBeforeTheCallReturns) {
  const std::string name = uniqueSourceName("clockfirst");
  OwnedSender sender(name, /*clockVideo=*/true);
  ASSERT_NE(sender.handle, nullptr);
  OwnedReceiver receiver(display(name), nullptr);
  ASSERT_GE(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  std::vector<uint8_t> pixels(32 * 4 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 32;
  frame.yres = 4;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.frame_rate_N = 1;  // one frame every 4 s
  frame.frame_rate_D = 4;
  frame.p_data = pixels.data();
  std::atomic<bool> returned{false};
  // The call is expected to block for about 4 s, so it runs on its own thread while this one
  // captures.
  std::thread caller([&] {
    NDIlib_send_send_video_async_v2(sender.handle, &frame);
    returned = true;
  });
  bool arrived = false;
  {
    // The 3 s limit is shorter than the 4 s period. A library that waited first and sent
    // afterwards would deliver too late and fail here.
    CapturedVideo video(receiver.handle, 3000);
    arrived = video.valid;
  }
  // Read before the join, since after it the flag is true in any case.
  const bool stillInCall = !returned.load();
  caller.join();
  EXPECT_TRUE(arrived);
  EXPECT_TRUE(stillInCall);
}

TEST_F(Transport, ReceiverFollowsASenderThatComesBackOnAnotherPort) {
  const std::string name = uniqueSourceName("restart");
  OwnedReceiver receiver(display(name), nullptr);  // before the sender exists
  ASSERT_NE(receiver.handle, nullptr);
  std::vector<uint8_t> pixels(16 * 2 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 16;
  frame.yres = 2;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  // Sends the same marked frame again and again until the receiver delivers it, because a frame
  // sent before the connection exists is not seen. The marker in the timecode tells the two
  // senders apart, so a leftover of the first cannot pass for the second.
  auto receivedFrom = [&](NDIlib_send_instance_t sender, int64_t marker) {
    frame.timecode = marker;
    return waitUntil(
        [&] {
          NDIlib_send_send_video_async_v2(sender, &frame);
          CapturedVideo video(receiver.handle, 50);
          return video.valid && video.frame.timecode == marker;
        },
        10000);
  };
  {
    // The inner scope ends the first sender before the second is made under the same name; the
    // receiver lives through both.
    OwnedSender first(name);
    ASSERT_NE(first.handle, nullptr);
    EXPECT_TRUE(receivedFrom(first.handle, 1));
  }
  OwnedSender second(name);
  ASSERT_NE(second.handle, nullptr);
  EXPECT_TRUE(receivedFrom(second.handle, 2));
}

// The texts of the library's own notes a receiver got within `timeoutMs`
// until `wanted` came (video frames taken and dropped on the way).
static bool noteArrives(NDIlib_recv_instance_t receiver, const std::string& wanted, int timeoutMs) {
  return waitUntil(
      [&] {
        // Each try takes one item of any kind off the receiver's queue. Notes that do not match
        // are thrown away, so a test has to ask for notes in the order in which they are sent.
        NDIlib_video_frame_v2_t video;
        NDIlib_metadata_frame_t metadata;
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(receiver, &video, nullptr, &metadata, 50);
        if (type == NDIlib_frame_type_video) NDIlib_recv_free_video_v2(receiver, &video);
        // False makes waitUntil try again; it covers a timeout as well as a video frame.
        if (type != NDIlib_frame_type_metadata) return false;
        // Compared before the record is freed, as the text belongs to the record.
        const bool found = wanted == metadata.p_data;
        NDIlib_recv_free_metadata(receiver, &metadata);
        return found;
      },
      timeoutMs);
}

TEST_F(Transport, EveryReceiverIsToldTheCombinedTallyAndTheSentFormat) {
  const std::string name = uniqueSourceName("notes");
  OwnedSender sender(name);
  OwnedReceiver watcher(display(name), nullptr);
  OwnedReceiver switcher(display(name), nullptr);
  // The notes are compared as whole strings, so the order of the attributes and the spacing are
  // part of what is tested.
  const std::string off = "<kestrel_tally on_program=\"false\" on_preview=\"false\"/>";
  const std::string program = "<kestrel_tally on_program=\"true\" on_preview=\"false\"/>";
  // After its hello, a receiver is told the tally as it is.
  ASSERT_TRUE(noteArrives(watcher.handle, off, 5000));
  // Another receiver's change reaches every receiver.
  NDIlib_tally_t tally;
  tally.on_program = true;
  EXPECT_TRUE(NDIlib_recv_set_tally(switcher.handle, &tally));
  // The watcher never set a tally itself, so this note can only reflect the switcher's.
  EXPECT_TRUE(noteArrives(watcher.handle, program, 5000));

  std::vector<uint8_t> pixels(16 * 8 * 2, 0x80);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 16;
  frame.yres = 8;
  frame.FourCC = NDIlib_FourCC_video_type_UYVY;
  frame.p_data = pixels.data();
  NDIlib_send_send_video_async_v2(sender.handle, &frame);
  // Gives the picture buffer back right away; the format note must still come.
  NDIlib_send_send_video_async_v2(sender.handle, nullptr);
  EXPECT_TRUE(noteArrives(watcher.handle, "<kestrel_format fourcc=\"UYVY\"/>", 5000));
  // A receiver that comes later is told both as they are now.
  OwnedReceiver late(display(name), nullptr);
  // The tally is still on program because the switcher stays connected. The tally is awaited
  // before the format because the wait drops any other note it meets.
  EXPECT_TRUE(noteArrives(late.handle, program, 5000));
  EXPECT_TRUE(noteArrives(late.handle, "<kestrel_format fourcc=\"UYVY\"/>", 5000));
}

TEST_F(Transport, TallyAndMetadataTravelBothWays) {
  const std::string name = uniqueSourceName("tally");
  OwnedSender sender(name);
  OwnedReceiver receiver(display(name), nullptr);
  // Before the connection exists, as the module does it: both are kept until connected.
  NDIlib_tally_t tally;
  tally.on_program = true;
  EXPECT_TRUE(NDIlib_recv_set_tally(receiver.handle, &tally));
  char hwaccel[] = "<ndi_hwaccel enabled=\"true\"/>";
  NDIlib_metadata_frame_t toSender;
  toSender.p_data = hwaccel;
  EXPECT_TRUE(NDIlib_recv_send_metadata(receiver.handle, &toSender));

  NDIlib_tally_t seen;
  // Polled, because an earlier report may not yet hold the receiver's tally; the loop goes on
  // until it shows on_program.
  EXPECT_TRUE(
      waitUntil([&] { return NDIlib_send_get_tally(sender.handle, &seen, 100) && seen.on_program; }, 5000));
  EXPECT_FALSE(seen.on_preview);
  NDIlib_metadata_frame_t captured;
  ASSERT_EQ(NDIlib_send_capture(sender.handle, &captured, 5000), NDIlib_frame_type_metadata);
  EXPECT_STREQ(captured.p_data, hwaccel);
  // The length counts the terminating zero, as sizeof does for the array.
  EXPECT_EQ(captured.length, int(sizeof hwaccel));
  NDIlib_send_free_metadata(sender.handle, &captured);

  // Once connected, changes go at once; no change means false at the timeout.
  tally.on_program = false;
  tally.on_preview = true;
  EXPECT_TRUE(NDIlib_recv_set_tally(receiver.handle, &tally));
  EXPECT_TRUE(
      waitUntil([&] { return NDIlib_send_get_tally(sender.handle, &seen, 100) && seen.on_preview; }, 5000));
  EXPECT_FALSE(seen.on_program);
  // The change was already reported by the successful call above, so with nothing new this waits
  // its 50 ms and returns false.
  EXPECT_FALSE(NDIlib_send_get_tally(sender.handle, &seen, 50));

  char fromSender[] = "<from_sender value=\"1\"/>";
  NDIlib_metadata_frame_t toReceiver;
  toReceiver.p_data = fromSender;
  toReceiver.timecode = 1234;
  NDIlib_send_send_metadata(sender.handle, &toReceiver);
  NDIlib_metadata_frame_t got;
  // The library's own tally and format notes use the same metadata channel, so they are skipped to
  // reach the text sent here.
  ASSERT_EQ(captureSkippingNotes(receiver.handle, nullptr, &got, 5000), NDIlib_frame_type_metadata);
  EXPECT_STREQ(got.p_data, fromSender);
  EXPECT_EQ(got.timecode, 1234);
  NDIlib_recv_free_metadata(receiver.handle, &got);

  // A receiver that leaves takes its tally with it.
  NDIlib_recv_destroy(receiver.handle);
  // The receiver was destroyed by hand to see what the sender does then. Clearing the handle keeps
  // its owner from destroying it a second time.
  receiver.handle = nullptr;
  EXPECT_TRUE(
      waitUntil([&] { return NDIlib_send_get_tally(sender.handle, &seen, 100) && !seen.on_preview; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return NDIlib_send_get_no_connections(sender.handle, 0) == 0; }, 5000));
}

TEST_F(Transport, AudioArrivesPackedPerChannel) {
  const std::string name = uniqueSourceName("audio");
  OwnedSender sender(name);
  OwnedReceiver receiver(display(name), nullptr);
  ASSERT_GE(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  // Each channel has room for 128 floats but only 100 samples, leaving a gap of 28 that must not
  // be delivered.
  constexpr int channels = 3, samples = 100, strideFloats = 128;
  // The gap keeps the value -99, which no sample has, so padding taken for samples would show up
  // in the comparison.
  std::vector<float> planar(channels * strideFloats, -99.0f);
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < samples; ++i) planar[c * strideFloats + i] = float(c * 1000 + i) / 7.0f;
  NDIlib_audio_frame_v2_t audio;
  audio.sample_rate = 48000;
  audio.no_channels = channels;
  audio.no_samples = samples;
  audio.timecode = 77;
  audio.p_data = planar.data();
  audio.channel_stride_in_bytes = strideFloats * int(sizeof(float));
  audio.p_metadata = "<audio_meta/>";
  NDIlib_send_send_audio_v2(sender.handle, &audio);

  NDIlib_audio_frame_v2_t got;
  NDIlib_video_frame_v2_t video;
  // Passing null for metadata keeps the library's notes out of the result, so the audio is the
  // first thing returned.
  ASSERT_EQ(NDIlib_recv_capture_v2(receiver.handle, &video, &got, nullptr, 5000), NDIlib_frame_type_audio);
  EXPECT_EQ(got.sample_rate, 48000);
  EXPECT_EQ(got.no_channels, channels);
  EXPECT_EQ(got.no_samples, samples);
  EXPECT_EQ(got.timecode, 77);
  // The stride shrinks from the 512 bytes sent to 400, which is 100 floats.
  EXPECT_EQ(got.channel_stride_in_bytes, samples * int(sizeof(float)));
  ASSERT_NE(got.p_metadata, nullptr);
  EXPECT_STREQ(got.p_metadata, "<audio_meta/>");
  // The two sides are indexed with different strides: sample 0 of channel 1 is at 100 in the
  // received data and at 128 in the sent data. The floats are compared exactly because they are
  // only carried, not computed with.
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < samples; ++i)
      ASSERT_EQ(got.p_data[c * samples + i], planar[c * strideFloats + i])
          << "channel " << c << " sample " << i;
  NDIlib_recv_free_audio_v2(receiver.handle, &got);
}

TEST_F(Transport, BandwidthLimitsWhatTheSenderSends) {
  const std::string name = uniqueSourceName("bandwidth");
  OwnedSender sender(name);
  OwnedReceiver metadataOnly(display(name), nullptr, NDIlib_recv_color_format_BGRX_BGRA,
                             NDIlib_recv_bandwidth_metadata_only);
  ASSERT_TRUE(waitUntil([&] { return NDIlib_send_get_no_connections(sender.handle, 100) == 1; }, 5000));
  std::vector<uint8_t> pixels(16 * 16 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 16;
  frame.yres = 16;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  // The video goes first and the metadata after it, so a receiver that was sent both would get the
  // picture first.
  NDIlib_send_send_video_async_v2(sender.handle, &frame);
  char text[] = "<only_this/>";
  NDIlib_metadata_frame_t metadata;
  metadata.p_data = text;
  NDIlib_send_send_metadata(sender.handle, &metadata);
  NDIlib_video_frame_v2_t video;
  NDIlib_metadata_frame_t got;
  // A video record is passed so that a picture would be returned if one had come; getting metadata
  // shows that it was held back.
  ASSERT_EQ(captureSkippingNotes(metadataOnly.handle, &video, &got, 5000), NDIlib_frame_type_metadata);
  EXPECT_STREQ(got.p_data, text);
  NDIlib_recv_free_metadata(metadataOnly.handle, &got);
  EXPECT_EQ(captureSkippingNotes(metadataOnly.handle, &video, &got, 200), NDIlib_frame_type_none);
}

TEST_F(Transport, NullHandlesAndRecordsAreHarmless) {
  NDIlib_video_frame_v2_t video;
  NDIlib_audio_frame_v2_t audio;
  NDIlib_metadata_frame_t metadata;
  NDIlib_tally_t tally;
  EXPECT_EQ(NDIlib_send_create(nullptr), nullptr);
  EXPECT_EQ(NDIlib_recv_create_v3(nullptr), nullptr);
  // A default record names no source to connect to, so creation is refused.
  NDIlib_recv_create_v3_t noSource;
  EXPECT_EQ(NDIlib_recv_create_v3(&noSource), nullptr);
  NDIlib_send_destroy(nullptr);
  NDIlib_recv_destroy(nullptr);
  NDIlib_send_send_video_async_v2(nullptr, &video);
  NDIlib_send_send_audio_v2(nullptr, &audio);
  NDIlib_send_send_metadata(nullptr, &metadata);
  EXPECT_EQ(NDIlib_send_get_no_connections(nullptr, 0), 0);
  EXPECT_FALSE(NDIlib_send_get_tally(nullptr, &tally, 0));
  EXPECT_EQ(NDIlib_send_capture(nullptr, &metadata, 0), NDIlib_frame_type_none);
  NDIlib_send_free_metadata(nullptr, &metadata);
  EXPECT_FALSE(NDIlib_recv_set_tally(nullptr, &tally));
  EXPECT_FALSE(NDIlib_recv_send_metadata(nullptr, &metadata));
  EXPECT_EQ(NDIlib_recv_capture_v2(nullptr, &video, &audio, &metadata, 0), NDIlib_frame_type_none);
  NDIlib_recv_free_video_v2(nullptr, &video);
  NDIlib_recv_free_audio_v2(nullptr, &audio);
  NDIlib_recv_free_metadata(nullptr, &metadata);

  // A live sender and receiver given records they did not fill, or none.
  const std::string name = uniqueSourceName("records");
  OwnedSender sender(name);
  OwnedReceiver receiver(display(name), nullptr);
  NDIlib_send_send_video_async_v2(sender.handle, nullptr);
  // The record is still as it was constructed and holds nothing from the library, so there is
  // nothing to free.
  NDIlib_send_free_metadata(sender.handle, &metadata);
  NDIlib_recv_free_video_v2(receiver.handle, &video);
  NDIlib_recv_free_video_v2(receiver.handle, nullptr);
  EXPECT_EQ(NDIlib_send_capture(sender.handle, nullptr, 0), NDIlib_frame_type_none);
  EXPECT_FALSE(NDIlib_recv_set_tally(receiver.handle, nullptr));
  // Frames that break the record's rules are dropped, not sent.
  struct BadFrame {
    const char* name;
    int xres, yres, stride, rateN;
    NDIlib_FourCC_video_type_e fourCC;
  };
  // Each record is meant to be refused for the reason it names. The limits are tested close by:
  // 16385 is one over the greatest width, a stride of 16 is half of the 32 bytes that 8 BGRA
  // pixels need, and 7 UYVY pixels cannot be split into pairs.
  const BadFrame bad[] = {
      {"negative width", -4, 4, 0, 30000, NDIlib_FourCC_video_type_BGRA},
      {"wider than 16384", 16385, 1, 0, 30000, NDIlib_FourCC_video_type_BGRA},
      {"stride shorter than a row", 8, 4, 16, 30000, NDIlib_FourCC_video_type_BGRA},
      {"unknown FourCC", 8, 4, 0, 30000, NDIlib_FourCC_video_type_e(0x31323334)},
      {"odd UYVY width", 7, 4, 0, 30000, NDIlib_FourCC_video_type_UYVY},
      {"zero frame rate", 8, 4, 0, 0, NDIlib_FourCC_video_type_BGRA},
  };
  // Without a connection the frames would go nowhere and their absence would prove nothing.
  ASSERT_GE(NDIlib_send_get_no_connections(sender.handle, 5000), 1);
  std::vector<uint8_t> pixels(64 * 64 * 4);
  for (const BadFrame& b : bad) {
    // Starts from the defaults each time, so a bad value does not carry over into the next case.
    video = NDIlib_video_frame_v2_t{};
    video.xres = b.xres;
    video.yres = b.yres;
    video.line_stride_in_bytes = b.stride;
    video.frame_rate_N = b.rateN;
    video.FourCC = b.fourCC;
    video.p_data = pixels.data();
    NDIlib_send_send_video_async_v2(sender.handle, &video);
  }
  video = NDIlib_video_frame_v2_t{};
  video.xres = 0;  // empty pictures are legal and need no data
  video.yres = 0;
  // Only this frame is given the number 5, which tells it apart from the bad ones sent before it.
  video.timecode = 5;
  NDIlib_send_send_video_async_v2(sender.handle, &video);
  // The first picture to arrive has to be the empty one. It also shows that the sender still works
  // after the refused frames.
  CapturedVideo got(receiver.handle, 5000);
  ASSERT_TRUE(got.valid);
  EXPECT_EQ(got.frame.timecode, 5);
  EXPECT_EQ(got.frame.xres, 0);
  // Even an empty picture comes with a data pointer that is not null, though there are no bytes to
  // read behind it.
  EXPECT_NE(got.frame.p_data, nullptr);
}

}  // namespace
