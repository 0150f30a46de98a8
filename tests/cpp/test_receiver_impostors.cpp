// A receiver against another local user who takes over what a restarted
// sender left: the socket name and port of the old URL, or the source's name.
// The receiver must end up with its own publisher's frames and never greet
// the impostor.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NDIlib.h"
#include "RootSkip.h"
#include "SourceUrl.h"
#include "UsersTest.h"

using namespace users;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string withoutLocalPath(const std::string& url) {
  const size_t at = url.find(std::string(",") + kestrel::ndi::SourceUrl::localScheme);
  return at == std::string::npos ? url : url.substr(0, at);
}

}  // namespace

TEST_F(UsersTest, ReceiverGreetsOnlyItsPublisherAfterARestart) {
  ROOT_SKIP_UNLESS(::geteuid() == 0, "needs root to run children as other users");
  struct Case {
    const char* name;
    bool impostor;  // another user listens on the old URL's socket name and port
    bool rival;     // another user publishes the same name while the sender is down
    bool tcpOnly;   // the receiver is given the URL without its same-host path
    bool byName;    // the receiver is given the name as well as the URL
  };
  const Case cases[] = {
      {"the old socket name and port taken", true, false, false, true},
      {"the old port taken, TCP only", true, false, true, true},
      {"the old URL alone, taken", true, false, false, false},
      {"the name published by another user meanwhile", false, true, false, true},
  };
  constexpr int ownWidth = 64, rivalWidth = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "restart-" + std::to_string(&c - cases) + "-" + std::to_string(::getpid());
    const std::string display = sourceDisplayName(name.c_str());
    auto sender = [&](uid_t uid, int width) { return senderOf(uid, name, width); };
    auto own = sender(::geteuid(), ownWidth);
    ASSERT_EQ(own->readLine(5000), "ready");
    const std::string oldUrl = urlPublishedBy(display, ::geteuid(), 2000);
    ASSERT_FALSE(oldUrl.empty());
    const kestrel::ndi::SourceUrl old = kestrel::ndi::SourceUrl::parse(oldUrl);
    ASSERT_FALSE(old.tcp.empty());
    ASSERT_FALSE(old.local.empty());

    // The sender goes (setName, setClocked or a crash); another user moves in.
    own->kill(SIGKILL);
    ASSERT_TRUE(own->waitExit(2000));
    std::unique_ptr<DiscoveryChild> impostor, rival;
    if (c.impostor) {
      impostor = std::make_unique<DiscoveryChild>(
          std::vector<std::string>{KESTREL_IMPOSTOR, old.local, std::to_string(ntohs(old.tcp[0].sin_port))},
          childEnv(), otherUid);
      ASSERT_EQ(impostor->readLine(5000), "ready");
    }
    if (c.rival) {
      rival = sender(otherUid, rivalWidth);
      ASSERT_EQ(rival->readLine(5000), "ready");
      ASSERT_FALSE(urlPublishedBy(display, otherUid, 2000).empty());
    }

    const std::string givenUrl = c.tcpOnly ? withoutLocalPath(oldUrl) : oldUrl;
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = c.byName ? display.c_str() : nullptr;
    settings.source_to_connect_to.p_url_address = givenUrl.c_str();
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    // The sender comes back a moment later, on another port and socket name.
    ::usleep(300000);
    own = sender(::geteuid(), ownWidth);
    ASSERT_EQ(own->readLine(5000), "ready");

    int fromOwn = 0, fromOther = 0;
    const Clock::time_point start = Clock::now();
    while (fromOther == 0 && msSince(start) < (c.byName ? 15000 : 3000) && (!c.byName || fromOwn < 12)) {
      NDIlib_video_frame_v2_t frame;
      if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 500) != NDIlib_frame_type_video)
        continue;
      fromOwn += frame.xres == ownWidth;
      fromOther += frame.xres != ownWidth;
      NDIlib_recv_free_video_v2(receiver, &frame);
    }
    NDIlib_recv_destroy(receiver);
    EXPECT_EQ(fromOther, 0) << "the receiver took another user's frames";
    if (c.byName) {
      EXPECT_GE(fromOwn, 12) << "no frames from the restarted sender";
    } else {
      // A URL alone names no publisher to look up: the receiver stays off it.
      EXPECT_EQ(fromOwn, 0);
    }
    if (impostor) {
      impostor->closeInput();
      EXPECT_EQ(impostor->readLine(2000), "") << "the receiver greeted the impostor";
    }
    std::printf("[ figure ] %s: %d frames from the restarted sender, %d from another user\n", c.name, fromOwn,
                fromOther);
  }
}

// While a receiver is on its failover (its source gone) or on a router's
// route (the router gone), another user lists the source's name at a port of
// its own. The receiver's watch for the source's return, and its watch of the
// router, must not take that listing: it keeps the route's frames at their
// rate and never connects to the impostor.
TEST_F(UsersTest, FailoverAndRouteWatchesNeverConnectToAnImpostorOfTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
  enum class Via { failover, router };
  struct Case {
    const char* name;
    Via via;
  };
  const Case cases[] = {{"on the failover", Via::failover}, {"on a router's route", Via::router}};
  constexpr int sourceWidth = 64, backupWidth = 48;
  makeDir(users + "/" + nameFor(otherUid), otherUid, 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases) + "-" + std::to_string(::getpid());
    const std::string name = "watched-" + tag, backupName = "backup-" + tag;
    const std::string display = sourceDisplayName(name.c_str());
    const std::string backupDisplay = sourceDisplayName(backupName.c_str());
    auto backup = senderOf(::geteuid(), backupName, backupWidth);
    ASSERT_EQ(backup->readLine(5000), "ready");
    NDIlib_source_t backupSource;
    backupSource.p_ndi_name = backupDisplay.c_str();
    backupSource.p_url_address = nullptr;

    // The source the receiver follows: a sender naming the backup as its
    // failover, or a router routing to it.
    NDIlib_send_instance_t sender = nullptr;
    NDIlib_routing_instance_t router = nullptr;
    if (c.via == Via::failover) {
      NDIlib_send_create_t settings;
      settings.p_ndi_name = name.c_str();
      settings.clock_video = false;
      sender = NDIlib_send_create(&settings);
      ASSERT_NE(sender, nullptr);
      NDIlib_send_set_failover(sender, &backupSource);
    } else {
      NDIlib_routing_create_t settings;
      settings.p_ndi_name = name.c_str();
      settings.p_groups = nullptr;
      router = NDIlib_routing_create(&settings);
      ASSERT_NE(router, nullptr);
      ASSERT_TRUE(NDIlib_routing_change(router, &backupSource));
    }
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = display.c_str();
    settings.source_to_connect_to.p_url_address = nullptr;
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    std::vector<uint8_t> pixels(sourceWidth * 16 * 4, 0x80);
    auto nextWidth = [&](uint32_t timeoutMs) {
      if (sender) {
        NDIlib_video_frame_v2_t out;
        out.xres = sourceWidth;
        out.yres = 16;
        out.FourCC = NDIlib_FourCC_video_type_BGRA;
        out.p_data = pixels.data();
        out.line_stride_in_bytes = sourceWidth * 4;
        NDIlib_send_send_video_async_v2(sender, &out);  // pixels stay put
      }
      NDIlib_video_frame_v2_t frame;
      if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, timeoutMs) != NDIlib_frame_type_video)
        return 0;
      const int width = frame.xres;
      NDIlib_recv_free_video_v2(receiver, &frame);
      return width;
    };
    auto untilWidth = [&](int width, int timeoutMs) {
      const Clock::time_point start = Clock::now();
      while (msSince(start) < timeoutMs) {
        if (nextWidth(30) == width) return true;
      }
      return false;
    };
    // On the source first (through the router: on its route).
    ASSERT_TRUE(untilWidth(sender ? sourceWidth : backupWidth, 5000)) << "no frames through the source";
    // The source goes; the receiver goes to the backup (or stays on the route).
    if (sender) NDIlib_send_destroy(sender);
    if (router) NDIlib_routing_destroy(router);
    sender = nullptr;
    ASSERT_TRUE(untilWidth(backupWidth, 5000)) << "not on the backup";

    // Another user lists the name, at a port it listens on.
    int port = 0;
    {
      OwnedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in any{};
      any.sin_family = AF_INET;
      socklen_t length = sizeof any;
      ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
      port = ntohs(any.sin_port);
    }
    DiscoveryChild impostor({KESTREL_IMPOSTOR, "-", std::to_string(port), "accepts"}, childEnv(), otherUid);
    ASSERT_EQ(impostor.readLine(5000), "ready");
    OwnedFd listing = plantEntry(users + "/" + nameFor(otherUid), name, otherUid, true, 0,
                                 "tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(urlPublishedBy(display, otherUid, 2000).empty());

    // Three seconds of the backup's 30 frames a second.
    int fromBackup = 0, fromOther = 0;
    const Clock::time_point start = Clock::now();
    while (msSince(start) < 3000) {
      const int width = nextWidth(100);
      fromBackup += width == backupWidth;
      fromOther += width != 0 && width != backupWidth;
    }
    NDIlib_recv_destroy(receiver);
    impostor.closeInput();
    const std::string said = impostor.readLine(2000);
    std::printf("[ figure ] %s: %d frames from the backup in 3 s (30 sent a second), %d from others\n",
                c.name, fromBackup, fromOther);
    EXPECT_EQ(said, "") << "the receiver connected to the impostor";
    EXPECT_EQ(fromOther, 0);
    // Watched by the impostor's listing, the stream fell to 3-6 a second.
    EXPECT_GE(fromBackup, 30) << "the stream fell while the impostor was listed";
  }
}
