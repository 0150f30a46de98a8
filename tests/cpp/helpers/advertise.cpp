// Test helper: publishes sources, or watches for one, in its own process.
//
//   kestrel-advertise publish [--groups G] [--url U] [--c-ops] [--timeout-ms T] NAMEHEX...
//     One advert per name (hex bytes, so a name may hold any byte); with
//     --c-ops one sender made by NDIlib_send_create instead. Prints "ready"
//     once all are published (exit status 3 once every one was tried, when
//     any failed); then reads commands from stdin: "withdraw N"
//     destroys advert or sender N and prints "withdrawn N". Exits at end of
//     input or after T ms (default 60 s).
//   kestrel-advertise settings
//     Prints the library settings read from the environment, one per line:
//     "scope host|lan", "interface ADDR"..., "host NAME"..., "listen ADDR"...
//   kestrel-advertise find [--groups G] [--extra-ips X] [--timeout-ms T] [--after-fork] NAMEHEX
//     Prints "found URL" when the source shows, then "gone" when it leaves;
//     exit status 0 when both happened within the timeout (default 10 s).
//     With --after-fork, a first finder is made, then the looking is done
//     by a child of fork() with a finder of its own.
//   kestrel-advertise watch [--groups G] [--timeout-ms T] [--publish NAMEHEX] [--receive NAMEHEX]
//     A finder (and, with --publish, a source of the same process first;
//     with --receive, a receiver of that source by name, beside the finder
//     in one process as in an application) that prints each change of its
//     list, ms since it started:
//     "add MS URL NAME", "remove MS NAME"; then "end MS COUNT" at the
//     timeout or at the end of its input (a clean exit: goodbyes are sent).
//     With --finders N, N finders in the process, each fetched from in
//     turn; the first one's changes are printed.
//   kestrel-advertise feed --width W [--failover NAMEHEX] [--timeout-ms T] NAMEHEX
//     A sender of BGRX pictures W wide, 16 high, 100 a second, naming the
//     failover source when given. Prints "ready"; sends until its input
//     ends or T ms (default 60 s) pass.
//   kestrel-advertise follow [--timeout-ms T] NAMEHEX
//     A receiver of the source by name that prints "width W MS" whenever the
//     width of the pictures it gets changes, ms since it started; exits at
//     the end of its input or after T ms (default 60 s).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Discovery.h"
#include "NDIlib.h"
#include "Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string fromHex(const char* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    bytes.push_back(static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  return bytes;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One published source, by the internal advert or through the C operations.
struct Published {
  std::unique_ptr<kestrel::ndi::SourceAdvert> advert;
  NDIlib_send_instance_t sender = nullptr;
  ~Published() { NDIlib_send_destroy(sender); }
};

int publish(const std::string& groups, const std::string& url, bool cOps, int timeoutMs,
            const std::vector<std::string>& names) {
  std::vector<std::unique_ptr<Published>> adverts;
  bool failed = false;
  for (const std::string& name : names) {
    auto p = std::make_unique<Published>();
    if (cOps) {
      NDIlib_send_create_t settings;
      settings.p_ndi_name = name.c_str();
      settings.p_groups = groups.empty() ? nullptr : groups.c_str();
      p->sender = NDIlib_send_create(&settings);
      failed = failed || p->sender == nullptr;
    } else {
      try {
        p->advert = std::make_unique<kestrel::ndi::SourceAdvert>(
            kestrel::ndi::sourceDisplayName(name.c_str()), groups, url);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-advertise: %s\n", e.what());
        failed = true;
      }
    }
    adverts.push_back(std::move(p));
  }
  if (failed) return 3;
  say("ready");
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (Clock::now() < end) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return 0;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.rfind("withdraw ", 0) == 0) {
      size_t index = std::strtoul(line.c_str() + 9, nullptr, 10);
      if (index < adverts.size()) adverts[index].reset();
      say("withdrawn " + std::to_string(index));
    }
    line.clear();
  }
  return 0;
}

int find(const std::string& groups, const std::string& extraIps, int timeoutMs, const std::string& name);

int findAfterFork(const std::string& groups, const std::string& extraIps, int timeoutMs,
                  const std::string& name) {
  NDIlib_find_instance_t before = NDIlib_find_create_v2(nullptr);
  if (before == nullptr) return 2;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(find(groups, extraIps, timeoutMs, name));
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 2;
  NDIlib_find_destroy(before);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int find(const std::string& groups, const std::string& extraIps, int timeoutMs, const std::string& name) {
  NDIlib_find_create_t settings;
  settings.p_groups = groups.empty() ? nullptr : groups.c_str();
  settings.p_extra_ips = extraIps.empty() ? nullptr : extraIps.c_str();
  NDIlib_find_instance_t finder = NDIlib_find_create_v2(&settings);
  if (finder == nullptr) return 2;
  const std::string wanted = kestrel::ndi::sourceDisplayName(name.c_str());
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool found = false, gone = false;
  while (!gone && Clock::now() < end) {
    NDIlib_find_wait_for_sources(finder, 100);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    bool listed = false;
    for (uint32_t i = 0; i < count; ++i)
      if (wanted == sources[i].p_ndi_name) {
        listed = true;
        if (!found) say(std::string("found ") + sources[i].p_url_address);
      }
    found = found || listed;
    gone = found && !listed;
  }
  if (gone) say("gone");
  NDIlib_find_destroy(finder);
  return gone ? 0 : 1;
}

// True once standard input has ended; waits up to `waitMs` for it.
bool inputEnded(int waitMs) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buffer[256];
  return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int feed(int width, const std::string& failover, int timeoutMs, const std::string& name) {
  NDIlib_send_create_t settings;
  settings.p_ndi_name = name.c_str();
  settings.clock_video = false;
  NDIlib_send_instance_t sender = NDIlib_send_create(&settings);
  if (sender == nullptr) return 2;
  const std::string failoverDisplay = kestrel::ndi::sourceDisplayName(failover.c_str());
  if (!failover.empty()) {
    NDIlib_source_t source;
    source.p_ndi_name = failoverDisplay.c_str();
    source.p_url_address = nullptr;
    NDIlib_send_set_failover(sender, &source);
  }
  say("ready");
  std::vector<uint8_t> pixels(size_t(width) * 16 * 4, 0x40);
  NDIlib_video_frame_v2_t frame;
  frame.xres = width;
  frame.yres = 16;
  frame.FourCC = NDIlib_FourCC_video_type_BGRX;
  frame.p_data = pixels.data();
  frame.line_stride_in_bytes = width * 4;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end && !inputEnded(10)) NDIlib_send_send_video_async_v2(sender, &frame);
  NDIlib_send_send_video_async_v2(sender, nullptr);
  NDIlib_send_destroy(sender);
  return 0;
}

int follow(int timeoutMs, const std::string& name) {
  const std::string displayName = kestrel::ndi::sourceDisplayName(name.c_str());
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = displayName.c_str();
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  if (receiver == nullptr) return 2;
  const Clock::time_point start = Clock::now(), end = start + std::chrono::milliseconds(timeoutMs);
  int width = 0;
  while (Clock::now() < end && !inputEnded(0)) {
    NDIlib_video_frame_v2_t frame;
    if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 20) != NDIlib_frame_type_video) continue;
    if (frame.xres != width) {
      width = frame.xres;
      say("width " + std::to_string(width) + " " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    NDIlib_recv_free_video_v2(receiver, &frame);
  }
  NDIlib_recv_destroy(receiver);
  return 0;
}

int watch(const std::string& groups, int timeoutMs, const std::vector<std::string>& publish,
          const std::vector<std::string>& receive, int finderCount) {
  std::vector<std::unique_ptr<kestrel::ndi::SourceAdvert>> adverts;
  for (const std::string& name : publish)
    adverts.push_back(std::make_unique<kestrel::ndi::SourceAdvert>(
        kestrel::ndi::sourceDisplayName(name.c_str()), groups, "tcp://127.0.0.1:9"));
  std::vector<std::unique_ptr<NDIlib_recv_instance_type, void (*)(NDIlib_recv_instance_t)>> receivers;
  for (const std::string& name : receive) {
    const std::string displayName = kestrel::ndi::sourceDisplayName(name.c_str());
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = displayName.c_str();
    receivers.emplace_back(NDIlib_recv_create_v3(&settings), NDIlib_recv_destroy);
    if (!receivers.back()) return 2;
  }
  NDIlib_find_create_t settings;
  settings.p_groups = groups.empty() ? nullptr : groups.c_str();
  NDIlib_find_instance_t finder = NDIlib_find_create_v2(&settings);
  if (finder == nullptr) return 2;
  std::vector<std::unique_ptr<NDIlib_find_instance_type, void (*)(NDIlib_find_instance_t)>> others;
  for (int i = 1; i < finderCount; ++i) {
    others.emplace_back(NDIlib_find_create_v2(&settings), NDIlib_find_destroy);
    if (!others.back()) return 2;
  }
  const Clock::time_point start = Clock::now(), end = start + std::chrono::milliseconds(timeoutMs);
  auto ms = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  std::map<std::string, std::string> listed;
  bool input = true;
  while (Clock::now() < end) {
    NDIlib_find_wait_for_sources(finder, 50);
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
    for (auto& other : others) {
      uint32_t ignored = 0;
      NDIlib_find_get_current_sources(other.get(), &ignored);
    }
    std::map<std::string, std::string> now;
    for (uint32_t i = 0; i < count; ++i) now[sources[i].p_ndi_name] = sources[i].p_url_address;
    std::string lines;
    for (const auto& [name, u] : now)
      if (!listed.count(name)) lines += "add " + ms() + " " + u + " " + name + "\n";
    for (const auto& [name, u] : listed)
      if (!now.count(name)) lines += "remove " + ms() + " " + name + "\n";
    if (!lines.empty()) {
      std::fputs(lines.c_str(), stdout);
      std::fflush(stdout);
    }
    listed = std::move(now);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (input && ::poll(&p, 1, 0) > 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  say("end " + ms() + " " + std::to_string(listed.size()));
  NDIlib_find_destroy(finder);
  return 0;
}

int printSettings() {
  const kestrel::ndi::Settings& settings = kestrel::ndi::Settings::get();
  say(settings.lanScope ? "scope lan" : "scope host");
  char text[INET_ADDRSTRLEN];
  for (const in_addr& a : settings.lanInterfaces)
    say(std::string("interface ") + ::inet_ntop(AF_INET, &a, text, sizeof text));
  for (const std::string& host : settings.unicastHosts) say("host " + host);
  for (const in_addr& a : settings.listenAddresses())
    say(std::string("listen ") + ::inet_ntop(AF_INET, &a, text, sizeof text));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1], groups, url = "tcp://127.0.0.1:9", extraIps, failover;
  int timeoutMs = -1, finderCount = 1, width = 0;
  bool cOps = false, afterFork = false;
  std::vector<std::string> names, publishNames, receiveNames;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--groups" && i + 1 < argc)
      groups = argv[++i];
    else if (arg == "--url" && i + 1 < argc)
      url = argv[++i];
    else if (arg == "--c-ops")
      cOps = true;
    else if (arg == "--after-fork")
      afterFork = true;
    else if (arg == "--extra-ips" && i + 1 < argc)
      extraIps = argv[++i];
    else if (arg == "--publish" && i + 1 < argc)
      publishNames.push_back(fromHex(argv[++i]));
    else if (arg == "--receive" && i + 1 < argc)
      receiveNames.push_back(fromHex(argv[++i]));
    else if (arg == "--finders" && i + 1 < argc)
      finderCount = std::atoi(argv[++i]);
    else if (arg == "--width" && i + 1 < argc)
      width = std::atoi(argv[++i]);
    else if (arg == "--failover" && i + 1 < argc)
      failover = fromHex(argv[++i]);
    else if (arg == "--timeout-ms" && i + 1 < argc)
      timeoutMs = std::atoi(argv[++i]);
    else
      names.push_back(fromHex(argv[i]));
  }
  try {
    if (mode == "settings") return printSettings();
    if (mode == "publish") return publish(groups, url, cOps, timeoutMs < 0 ? 60000 : timeoutMs, names);
    if (mode == "watch")
      return watch(groups, timeoutMs < 0 ? 10000 : timeoutMs, publishNames, receiveNames, finderCount);
    if (mode == "feed" && names.size() == 1 && width > 0)
      return feed(width, failover, timeoutMs < 0 ? 60000 : timeoutMs, names[0]);
    if (mode == "follow" && names.size() == 1) return follow(timeoutMs < 0 ? 60000 : timeoutMs, names[0]);
    if (mode == "find" && names.size() == 1)
      return (afterFork ? findAfterFork : find)(groups, extraIps, timeoutMs < 0 ? 10000 : timeoutMs,
                                                names[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrel-advertise: %s\n", e.what());
    return 3;
  }
  return 2;
}
