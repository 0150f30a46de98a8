// A receiver against another local user who takes over what a restarted
// sender left: the socket name and port of the old URL, or the source's name.
// The receiver must end up with its own publisher's frames and never greet
// the impostor.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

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
