// Nothing stops in silence: every thread of the library that stops on a
// failure, every helper thread that cannot start, a receiver turned away, a
// video level that cannot code and a failed C operation each say so once on
// standard error, and the sender's degradations reach its receivers'
// figures. Each failure is injected (InjectedFailures).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Discovery.h"
#include "InjectedFailures.h"
#include "LanQuerier.h"
#include "NDIlib.h"
#include "RecvInstance.h"
#include "SendInstance.h"
#include "Settings.h"
#include "StderrCapture.h"
#include "TransportTesting.h"

namespace {

using namespace kestrel::ndi;

TransportTimings tcpTimings() {
  TransportTimings t;
  t.sameHostPath = false;  // compressed previews and their link figures go over TCP only
  return t;
}

std::unique_ptr<SendInstance> sender(const std::string& tag, const TransportTimings& timings = {}) {
  const std::string name = uniqueSourceName(tag);
  NDIlib_send_create_t settings;
  settings.p_ndi_name = name.c_str();
  settings.clock_video = false;
  return std::make_unique<SendInstance>(settings, timings);
}

std::unique_ptr<RecvInstance> receiver(const std::string& url, NDIlib_recv_bandwidth_e bandwidth,
                                       const TransportTimings& timings = {}) {
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_url_address = url.c_str();
  settings.bandwidth = bandwidth;
  return std::make_unique<RecvInstance>(settings, timings);
}

// A BGRA picture of `width` x `height`, one gray.
struct Picture {
  std::vector<uint8_t> pixels;
  NDIlib_video_frame_v2_t frame;
  Picture(int width, int height) : pixels(size_t(width) * height * 4, 100) {
    frame.xres = width;
    frame.yres = height;
    frame.FourCC = NDIlib_FourCC_video_type_BGRA;
    frame.frame_rate_N = 30;
    frame.frame_rate_D = 1;
    frame.line_stride_in_bytes = width * 4;
    frame.p_data = pixels.data();
  }
};

// Sends `picture` until `done` (up to `timeoutMs`): the receiver's
// connection, and each second's link figures, come in their own time.
template <class Done>
bool sendUntil(SendInstance& s, const Picture& picture, Done done, int timeoutMs) {
  return waitUntil(
      [&] {
        s.sendVideo(&picture.frame);
        return done();
      },
      timeoutMs);
}

bool videoArrives(RecvInstance& r) {
  NDIlib_video_frame_v2_t video;
  if (r.capture(&video, nullptr, nullptr, 0, nullptr) != NDIlib_frame_type_video) return false;
  r.freeVideo(&video);
  return true;
}

// The receiver's newest <kestrel_link .../> text, when one came.
bool linkFigures(RecvInstance& r, std::string& text) {
  NDIlib_metadata_frame_t metadata;
  NDIlib_video_frame_v2_t video;
  for (;;) {
    const NDIlib_frame_type_e type = r.capture(&video, nullptr, &metadata, 0, nullptr);
    if (type == NDIlib_frame_type_video) {
      r.freeVideo(&video);
      continue;
    }
    if (type != NDIlib_frame_type_metadata) return !text.empty();
    if (std::strncmp(metadata.p_data, "<kestrel_link", 13) == 0) text = metadata.p_data;
    r.freeMetadata(&metadata);
  }
}

long long figure(const std::string& text, const std::string& name) {
  const size_t at = text.find(" " + name + "=\"");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 3);
}

// Each thread a sender and its receivers run, made to throw as it begins:
// one line each, naming it, however many times the thread is started again.
TEST(ThreadReports, AThreadThatStopsOnAFailureSaysWhyOnce) {
  struct Case {
    const char* name;
    NDIlib_recv_bandwidth_e bandwidth;
    TransportTimings timings;
    int width, height;
    bool failover;
  };
  const Case cases[] = {
      {"listener", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"registry keeper", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"receiver reader", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"receiver writer", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"receiver connection", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"preview encoder", NDIlib_recv_bandwidth_lowest, tcpTimings(), 64, 32, false},
      {"copy worker", NDIlib_recv_bandwidth_highest, TransportTimings{}, 1920, 1080, false},
      {"source follower", NDIlib_recv_bandwidth_highest, tcpTimings(), 64, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture captured;
    InjectedFailures::arm(std::string("run:") + c.name, InjectedFailures::always);
    {
      auto s = sender(c.name, c.timings);
      if (c.failover) s->setFailover("elsewhere");
      auto first = receiver(s->url(), c.bandwidth, c.timings);
      auto second = receiver(s->url(), c.bandwidth, c.timings);
      const Picture picture(c.width, c.height);
      const std::string expected = std::string("kestrel-ndi: ") + c.name + " stopped: injected failure\n";
      EXPECT_TRUE(sendUntil(
          *s, picture,
          [&] {
            videoArrives(*first);
            videoArrives(*second);
            return !captured.linesWith(expected).empty();
          },
          10000));
      InjectedFailures::clear();
      const std::vector<std::string> lines = captured.linesWith(std::string(c.name) + " stopped");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], expected);
    }
  }
  // The LAN querier, asking nobody: its thread stops as it begins.
  StderrCapture captured;
  InjectedFailures::arm("run:LAN querier", InjectedFailures::always);
  {
    discovery::LanQuerier first({}), second({});
    EXPECT_TRUE(waitUntil([&] { return !captured.linesWith("LAN querier stopped").empty(); }, 10000));
  }
  EXPECT_EQ(captured.linesWith("LAN querier stopped"),
            std::vector<std::string>{"kestrel-ndi: LAN querier stopped: injected failure\n"});
  InjectedFailures::clear();
}

// A helper thread that cannot start: said once, with what goes without,
// and the frames still come.
TEST(ThreadReports, AHelperThreadThatCannotStartSaysWhatGoesWithout) {
  struct Case {
    const char* name;
    const char* line;
    int width, height;
    TransportTimings timings;
    bool failover;
  };
  const Case cases[] = {
      {"copy worker",
       "kestrel-ndi: cannot start the copy worker thread: Resource temporarily unavailable; large pictures "
       "are "
       "copied by fewer threads\n",
       1920, 1080, TransportTimings{}, false},
      {"source follower",
       "kestrel-ndi: cannot start the source follower thread: Resource temporarily unavailable; the receiver "
       "follows no failover or route\n",
       64, 32, tcpTimings(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture captured;
    InjectedFailures::arm(std::string("start:") + c.name, InjectedFailures::always);
    auto s = sender(c.name, c.timings);
    if (c.failover) s->setFailover("elsewhere");
    auto r = receiver(s->url(), NDIlib_recv_bandwidth_highest, c.timings);
    const Picture picture(c.width, c.height);
    int frames = 0;
    EXPECT_TRUE(sendUntil(*s, picture, [&] { return (frames += videoArrives(*r)) >= 3; }, 10000));
    InjectedFailures::clear();
    const std::vector<std::string> lines = captured.linesWith(std::string("the ") + c.name + " thread");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
}

// A receiver the sender cannot serve (no thread for its connection) is
// turned away: one line, and the count in the link figures another
// receiver gets.
TEST(ThreadReports, AReceiverTurnedAwayIsSaidOnceAndCounted) {
  StderrCapture captured;
  auto s = sender("turned-away", tcpTimings());
  InjectedFailures::arm("start:receiver reader", 2);
  auto first = receiver(s->url(), NDIlib_recv_bandwidth_lowest, tcpTimings());
  const Picture picture(64, 32);
  std::string text;
  // The first two tries are turned away; the next is served and hears the figures.
  EXPECT_TRUE(sendUntil(
      *s, picture, [&] { return linkFigures(*first, text) && figure(text, "turned_away") == 2; }, 10000))
      << text;
  const std::vector<std::string> lines = captured.linesWith("turned away");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "kestrel-ndi: a receiver was turned away: cannot start the receiver reader thread: Resource "
            "temporarily unavailable\n");
}

// A level whose encoder can never be made codes nothing: one line, and its
// receivers hear the count of pictures that went uncoded.
TEST(ThreadReports, AnEncoderThatCannotBeMadeIsSaidOnceAndCounted) {
  StderrCapture captured;
  InjectedFailures::arm("video encoder", InjectedFailures::always);
  auto s = sender("no-encoder", tcpTimings());
  auto r = receiver(s->url(), NDIlib_recv_bandwidth_lowest, tcpTimings());
  const Picture picture(64, 32);
  std::string text;
  bool video = false;
  EXPECT_TRUE(sendUntil(
      *s, picture,
      [&] {
        video = video || videoArrives(*r);
        return linkFigures(*r, text) && figure(text, "uncoded") >= 3;
      },
      10000))
      << text;
  EXPECT_FALSE(video);
  EXPECT_EQ(figure(text, "turned_away"), 0);
  const std::vector<std::string> lines = captured.linesWith("cannot code");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "kestrel-ndi: cannot code preview video: injected failure\n");
}

// A receiver that cannot look its source up (no finder: its LAN querier has
// no thread) says why once, however often it tries.
TEST(ThreadReports, ALookupWithoutAFinderSaysWhyOnce) {
  ::setenv("KESTREL_NDI_SCOPE", "lan", 1);
  ::unsetenv("KESTREL_NDI_INTERFACES");  // no interface: nothing is sent
  ::unsetenv("KESTREL_NDI_HOSTS");
  if (!Settings::get().lanScope)
    GTEST_SKIP() << "the settings were read before this test; run it alone, as ctest does";
  StderrCapture captured;
  InjectedFailures::arm("start:LAN querier", InjectedFailures::always);
  for (int i = 0; i < 3; ++i) {
    std::string url;
    PeerIdentity by;
    EXPECT_FALSE(SourceLookup().resolve(uniqueSourceName("unlisted"), 0, url, by));
  }
  InjectedFailures::clear();
  EXPECT_EQ(captured.linesWith("look"),
            std::vector<std::string>{"kestrel-ndi: cannot look a source up: cannot start "
                                     "the LAN querier thread: Resource temporarily "
                                     "unavailable\n"});
}

// An operation that fails returns its failure value and says why, the
// first time for each operation.
TEST(ThreadReports, AFailedOperationSaysWhyOnce) {
  StderrCapture captured;
  ASSERT_TRUE(NDIlib_initialize());
  OwnedReceiver r(uniqueSourceName("nowhere"), nullptr);
  ASSERT_NE(r.handle, nullptr);
  NDIlib_source_t nothing;  // neither a name nor an address
  for (int i = 0; i < 3; ++i) NDIlib_recv_connect(r.handle, &nothing);
  const std::vector<std::string> lines = captured.linesWith("failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "kestrel-ndi: NDIlib_recv_connect failed: no source to connect to\n");
  NDIlib_destroy();
}

}  // namespace
