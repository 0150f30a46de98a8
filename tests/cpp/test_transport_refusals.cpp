// Records a sender refuses are said on standard error, each reason once and
// then counted; a clocked send at an absurd rate does not hold its caller; a
// listed source that a receiver cannot reach is said once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Discovery.h"
#include "NDIlib.h"
#include "OwnedFd.h"
#include "TransportTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

// Standard error goes to a file while it lives; lines() reads what came.
class CapturedStderr {
 public:
  // Redirects descriptor 2 itself, not a C++ stream, so text sent through stdio and text written
  // straight to the descriptor both land in the file. The earlier target is kept as a duplicate in
  // saved for restore() to put back.
  CapturedStderr() {
    // mkstemp writes the chosen name over the six X characters, so this has to be a writable
    // array, and filePath can be copied from it only after the call.
    char pattern[] = "/tmp/kestrel-stderr-XXXXXX";
    const int fd = ::mkstemp(pattern);
    filePath = pattern;
    // Text still buffered for stderr from before the capture would otherwise be flushed into the
    // file and counted as the test's own.
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Does the restoring itself when lines() was not called; after lines() the restore is a no-op
  // and just the file is removed.
  ~CapturedStderr() {
    restore();
    ::unlink(filePath.c_str());
  }
  const std::string& path() const { return filePath; }
  // Ends the capture before it reads, so the buffered tail is in the file and whatever is printed
  // afterwards goes to the real standard error. To look at the file while capture goes on, read
  // path() instead.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(filePath);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // The flush comes before the swap so that pending text still reaches the file. Setting saved to
  // -1 makes a second call harmless, which matters because both lines() and the destructor call
  // it.
  void restore() {
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
  std::string filePath;
  int saved = -1;
};

// Counts lines, not occurrences: the comparison adds 0 or 1, so a line holding the text twice
// still counts once.
size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace

// One sender takes the bad frames of all the cases, so what it has already said carries over from
// case to case. Each case sends its bad frame 50 times and then checks how many lines came out.
TEST(TransportRefusals, EveryRefusedRecordIsSaidWithoutFlooding) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; their auto& parameter
    // is deduced from this signature.
    void (*spoil)(NDIlib_video_frame_v2_t& frame);
    const char* said;
  };
  const Case cases[] = {
      {"wider than 16384", [](auto& f) { f.xres = 16385; },
       "video frame refused: wider or taller than 16384"},
      {"taller than 16384", [](auto& f) { f.yres = 20000; },
       "video frame refused: wider or taller than 16384"},
      {"negative width", [](auto& f) { f.xres = -4; }, "video frame refused: negative width or height"},
      {"unknown FourCC", [](auto& f) { f.FourCC = NDIlib_FourCC_video_type_e(0x31323334); },
       "video frame refused: unknown FourCC"},
      {"UYVY of odd width",
       [](auto& f) {
         f.FourCC = NDIlib_FourCC_video_type_UYVY;
         f.xres = 3;
       },
       "video frame refused: odd width or height for its FourCC"},
      {"stride shorter than a row", [](auto& f) { f.line_stride_in_bytes = 4; },
       "video frame refused: line stride shorter than a row"},
      {"no pixels", [](auto& f) { f.p_data = nullptr; }, "video frame refused: no pixel data"},
      {"zero frame rate", [](auto& f) { f.frame_rate_N = 0; },
       "video frame refused: frame rate not positive"},
  };
  ASSERT_TRUE(NDIlib_initialize());
  OwnedSender sender(uniqueSourceName("refusals"));
  ASSERT_NE(sender.handle, nullptr);
  // 1024 bytes, while the unspoiled 16 by 4 BGRA frame needs 256. Spoiled sizes such as 16385 by 4
  // would need far more, so a refusal has to come before the pixels are read.
  std::vector<uint8_t> pixels(64 * 4 * 4);
  // The reasons met so far. The first two cases share one text: "wider" inserts it and expects one
  // line, "taller" finds it present and expects none.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr err;
    for (int k = 0; k < 50; ++k) {
      // Built anew on each pass, so one case's spoiled field cannot leak into another and give a
      // second reason for refusal.
      NDIlib_video_frame_v2_t frame;
      frame.xres = 16;
      frame.yres = 4;
      frame.FourCC = NDIlib_FourCC_video_type_BGRA;
      frame.p_data = pixels.data();
      c.spoil(frame);
      NDIlib_send_send_video_async_v2(sender.handle, &frame);
    }
    const std::vector<std::string> lines = err.lines();
    // Said the first time its reason comes up, then only counted.
    const bool first = seen.insert(c.said).second;
    EXPECT_EQ(countContaining(lines, c.said), first ? 1u : 0u) << ::testing::PrintToString(lines);
    // Leaves room for one line beside the reason's own; a line per refusal would make 50.
    EXPECT_LE(lines.size(), 2u) << ::testing::PrintToString(lines);
  }
  {
    // The first sender has already said this very reason, yet it is expected again here: what was
    // said is remembered per sender, not per process. Comparing the whole vector also rules out
    // any extra line.
    OwnedSender fresh(uniqueSourceName("refused-once"));
    CapturedStderr err;
    NDIlib_video_frame_v2_t frame;
    frame.xres = 16385;
    frame.yres = 4;
    frame.FourCC = NDIlib_FourCC_video_type_BGRA;
    frame.p_data = pixels.data();
    NDIlib_send_send_video_async_v2(fresh.handle, &frame);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"kestrel-ndi: video frame refused: wider or taller than 16384"});
  }
  {
    CapturedStderr err;
    // Here the refusal comes at creation, so there is no handle and the line says "sender
    // refused". Just its beginning is matched, up to where the details of the name follow.
    OwnedSender overlong(std::string(2000, 'n'));
    EXPECT_EQ(overlong.handle, nullptr);
    const std::vector<std::string> lines = err.lines();
    EXPECT_EQ(countContaining(lines, "kestrel-ndi: sender refused: name of "), 1u)
        << ::testing::PrintToString(lines);
  }
  NDIlib_destroy();
}

TEST(TransportRefusals, ClockingCoversSanePeriodsOnly) {
  ASSERT_TRUE(NDIlib_initialize());
  OwnedSender sender(uniqueSourceName("slowclock"), true, true);
  ASSERT_NE(sender.handle, nullptr);
  std::vector<uint8_t> pixels(16 * 4 * 4);
  NDIlib_video_frame_v2_t frame;
  frame.xres = 16;
  frame.yres = 4;
  frame.FourCC = NDIlib_FourCC_video_type_BGRA;
  frame.p_data = pixels.data();
  frame.frame_rate_N = 1;
  frame.frame_rate_D = INT_MAX;  // one frame in 68 years
  // Started once for both loops, so three video and three audio sends share the two-second limit.
  // Waiting out even one audio frame would take 48,000 seconds.
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < 3; ++k) NDIlib_send_send_video_async_v2(sender.handle, &frame);
  std::vector<float> samples(2 * 48000);
  NDIlib_audio_frame_v2_t audio;
  audio.sample_rate = 1;  // 48,000 s of audio in one frame
  audio.no_channels = 2;
  audio.no_samples = 48000;
  audio.p_data = samples.data();
  for (int k = 0; k < 3; ++k) NDIlib_send_send_audio_v2(sender.handle, &audio);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "a send held its caller for the frame's period";
  NDIlib_destroy();
}

namespace {

// A loopback port bound but not listening while it lives: a connection to
// it is refused, and nobody else takes it meanwhile.
struct ClosedPort {
  // Declared ahead of port, so the descriptor exists when the constructor body runs, and it holds
  // the port until the struct goes away.
  kestrel::ndi::OwnedFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname then
    // reads back which. If either call fails, port stays 0 and the test stops at its assertion.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
};

}  // namespace

// Each case lists a source, or leaves it unlisted, starts a receiver for it and lets several
// connection rounds fail. One line is expected for a listed source however many rounds fail, and
// none for an unlisted one.
TEST(TransportRefusals, AListedSourceNoPathReachesIsSaidOnce) {
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed.port);
  struct Case {
    const char* name;
    std::string url;     // listed at this URL; empty: not listed at all
    const char* reason;  // in the line; null: no line
  };
  const Case cases[] = {
      {"nobody listens at its address", refused, "Connection refused"},
      {"nor at its same-host socket", refused + ",local:kestrel-absent-" + std::to_string(::getpid()),
       "local socket kestrel-absent-"},
      {"not listed: gone, not unreachable", "", nullptr},
  };
  ASSERT_TRUE(NDIlib_initialize());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = uniqueSourceName("unreached");
    const std::string displayName = kestrel::ndi::sourceDisplayName(name.c_str());
    // Stays null in the last case, so the receiver looks for a name that nothing lists. Otherwise
    // it outlives the receiver below, so the source remains listed for the whole wait.
    std::unique_ptr<kestrel::ndi::SourceAdvert> advert;
    if (!c.url.empty()) advert = std::make_unique<kestrel::ndi::SourceAdvert>(displayName, "", c.url);
    const std::string said = "kestrel-ndi: cannot reach " + displayName + ": ";
    // Set up before the receiver, whose first failure may come at once, and read after the inner
    // block has destroyed it.
    CapturedStderr err;
    {
      OwnedReceiver receiver(displayName, nullptr);
      ASSERT_NE(receiver.handle, nullptr);
      if (c.reason != nullptr) {
        EXPECT_TRUE(waitUntil(
            [&] {
              // Opened afresh at each poll through path(), because lines() would end the capture
              // and hide any repeated line that the wait below is there to catch.
              std::ifstream in(err.path());
              for (std::string line; std::getline(in, line);)
                if (line.find(said) != std::string::npos) return true;
              return false;
            },
            10000));
      }
      // Rounds go on every half second at most: several more fail meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    const std::vector<std::string> lines = err.lines();
    EXPECT_EQ(countContaining(lines, said), c.reason != nullptr ? 1u : 0u) << ::testing::PrintToString(lines);
    if (c.reason != nullptr) {
      // The reason has to stand in one line as well; for the same-host case the text matched is
      // the socket name without its process id.
      EXPECT_EQ(countContaining(lines, c.reason), 1u) << ::testing::PrintToString(lines);
    }
  }
  NDIlib_destroy();
}
