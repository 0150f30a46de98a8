#include "LanResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "DiscoveryMessage.h"
#include "RegistryScanner.h"
#include "Report.h"
#include "Settings.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t maxQueriers = 64;
constexpr auto querierMemory = std::chrono::seconds(5);
// Replies per second at most, so a flood of (possibly forged) queries cannot
// turn this host into an amplifier.
constexpr int repliesPerSecond = 100;

}  // namespace

in_addr LanResponder::group() {
  in_addr a{};
  a.s_addr = htonl(0xEFFF4B4E);  // 239.255.75.78
  return a;
}

std::shared_ptr<LanResponder> LanResponder::shared() {
  static std::mutex mutex;
  static std::weak_ptr<LanResponder> cached;
  std::lock_guard<std::mutex> lock(mutex);
  auto responder = cached.lock();
  if (!responder) {
    responder = std::make_shared<LanResponder>();
    cached = responder;
  }
  return responder;
}

LanResponder::LanResponder() : registry(RegistryDirectory::shared()) {
  const std::vector<in_addr>& interfaces = Settings::get().lanInterfaces;
  sockets.emplace_back().bind(group(), queryPort, true);
  for (const in_addr& interface : interfaces) sockets.front().joinGroup(group(), interface);
  for (const in_addr& interface : interfaces) sockets.emplace_back().bind(interface, queryPort, true);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create discovery wake pipe");
  wakeRead = OwnedFd(fds[0]);
  wakeWrite = OwnedFd(fds[1]);
  thread = std::thread([this] { run(); });
}

LanResponder::~LanResponder() {
  char b = 1;
  while (::write(wakeWrite.get(), &b, 1) < 0 && errno == EINTR) {
  }
  if (thread.joinable()) thread.join();
}

void LanResponder::remember(const sockaddr_in& from, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(queriersMutex);
  queriers.erase(std::remove_if(queriers.begin(), queriers.end(),
                                [&](const Querier& q) { return now - q.lastQuery > querierMemory; }),
                 queriers.end());
  for (Querier& q : queriers)
    if (q.address.sin_addr.s_addr == from.sin_addr.s_addr && q.address.sin_port == from.sin_port) {
      q.lastQuery = now;
      return;
    }
  if (queriers.size() < maxQueriers) queriers.push_back({from, now});
}

void LanResponder::withdraw(const std::array<uint8_t, 16>& id) {
  DiscoveryMessage goodbye;
  goodbye.kind = DiscoveryMessage::Kind::goodbye;
  goodbye.ids.push_back(id);
  std::vector<uint8_t> bytes;
  if (!goodbye.encode(bytes)) return;
  std::lock_guard<std::mutex> lock(queriersMutex);
  for (const Querier& q : queriers) sockets.front().send(q.address, bytes.data(), bytes.size());
}

void LanResponder::run() {
  static report::Once stopped;  // the thread says why it ended, once
  // Nothing may escape the thread; a failure here only ends the answers.
  try {
    RegistryScanner scanner(registry->path(), registry->owner());
    std::vector<uint8_t> datagram(DiscoveryMessage::maxDatagramBytes);
    std::vector<uint8_t> out;
    DiscoveryMessage message, reply;
    reply.kind = DiscoveryMessage::Kind::reply;
    int tokens = repliesPerSecond;
    Clock::time_point refill = Clock::now();
    std::vector<pollfd> fds;
    for (const UdpSocket& s : sockets) fds.push_back({s.fd(), POLLIN, 0});
    fds.push_back({wakeRead.get(), POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "cannot wait for queries");
      if (fds.back().revents != 0) return;
      Clock::time_point now = Clock::now();
      if (now - refill >= std::chrono::seconds(1)) {
        tokens = repliesPerSecond;
        refill = now;
      }
      bool scanned = false;
      for (const UdpSocket& socket : sockets) {
        sockaddr_in from{};
        ptrdiff_t n;
        for (int i = 0; i < 64 && (n = socket.receive(datagram.data(), datagram.size(), from)) >= 0; ++i) {
          if (!DiscoveryMessage::parse(datagram.data(), static_cast<size_t>(n), message) ||
              message.kind != DiscoveryMessage::Kind::query || tokens <= 0)
            continue;
          --tokens;
          remember(from, now);
          if (!scanned) {
            scanner.scan();
            scanned = true;
          }
          // Split into datagrams that each stay within the limit.
          reply.records.clear();
          size_t bytes = DiscoveryMessage::headerBytes;
          auto flush = [&] {
            out.clear();
            if (!reply.records.empty() && reply.encode(out)) socket.send(from, out.data(), out.size());
            reply.records.clear();
            bytes = DiscoveryMessage::headerBytes;
          };
          scanner.forEachLive([&](const SourceRecord& r) {
            if (!r.lanScope) return;
            size_t size = DiscoveryMessage::recordBytes(r);
            if (bytes + size > DiscoveryMessage::maxDatagramBytes) flush();
            reply.records.push_back(r);
            bytes += size;
          });
          flush();
        }
      }
    }
  } catch (const std::exception& error) {
    stopped.say(std::string("LAN responder stopped: ") + error.what());
  } catch (...) {
    stopped.say("LAN responder stopped");
  }
}

}  // namespace kestrel::ndi::discovery
