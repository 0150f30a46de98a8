// Test helper: receivers that say hello and then only read, as a user that
// wants to hold a sender's connection slots would make them.
//
//   kestrel-hello-idle URL COUNT
//     Opens COUNT connections to the sender at URL, sends each a hello and
//     prints "ready N" with N connections still open after 200 ms. Then
//     reads commands from stdin: "count" prints "open N"; "more K" opens K
//     more and prints "closed J", J of them closed by the sender within
//     500 ms. Reads and discards what the sender sends all along. Exits at
//     end of input or after 60 s.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OwnedFd.h"
#include "SourceUrl.h"
#include "WireProtocol.h"

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in peer{};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool connectOne(std::vector<OwnedFd>& open) {
  OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return false;
  MessageHeader hello;
  hello.type = MessageType::hello;
  hello.bandwidth = 100;
  uint8_t bytes[WireProtocol::headerBytes];
  WireProtocol::encode(hello, bytes);
  if (::send(s.get(), bytes, sizeof bytes, MSG_NOSIGNAL) != ssize_t(sizeof bytes)) return false;
  open.push_back(std::move(s));
  return true;
}

// Reads what waits on every connection for up to `ms`; drops the ones the
// sender closed and returns how many.
size_t drain(std::vector<OwnedFd>& open, int ms) {
  const size_t before = open.size();
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  do {
    std::vector<pollfd> fds;
    for (const OwnedFd& s : open) fds.push_back({s.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), int(std::max<long long>(left, 0))) <= 0) continue;
    std::vector<OwnedFd> still;
    for (size_t i = 0; i < open.size(); ++i) {
      uint8_t scratch[4096];
      if (fds[i].revents != 0 && ::recv(open[i].get(), scratch, sizeof scratch, MSG_DONTWAIT) <= 0) continue;
      still.push_back(std::move(open[i]));
    }
    open = std::move(still);
  } while (Clock::now() < end);
  return before - open.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::vector<sockaddr_in> peers = SourceUrl::parse(argv[1]).tcp;
  if (peers.empty()) return 2;
  peer = peers.back();
  const int count = std::atoi(argv[2]);
  std::vector<OwnedFd> open;
  for (int i = 0; i < count; ++i) connectOne(open);
  drain(open, 200);
  say("ready " + std::to_string(open.size()));
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  std::string line;
  while (Clock::now() < end) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      drain(open, 0);
      continue;
    }
    char c;
    if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "count") {
      drain(open, 0);
      say("open " + std::to_string(open.size()));
    } else if (line.rfind("more ", 0) == 0) {
      const int more = std::atoi(line.c_str() + 5);
      std::vector<OwnedFd> fresh;
      for (int i = 0; i < more; ++i) connectOne(fresh);
      const size_t closed = size_t(more) - fresh.size() + drain(fresh, 500);
      for (OwnedFd& s : fresh) open.push_back(std::move(s));
      say("closed " + std::to_string(closed));
    }
    line.clear();
  }
  return 0;
}
