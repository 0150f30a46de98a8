#include "Reconnector.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "Discovery.h"
#include "ReceiveQueue.h"
#include "SocketStream.h"
#include "SourceUrl.h"

namespace kestrel::ndi {

namespace {
constexpr uint32_t resolveTimeoutMs = 250;
constexpr uint32_t connectTimeoutMs = 1000;
constexpr int firstDelayMs = 20;
constexpr int longestDelayMs = 500;
constexpr int otherUsersAfterMs = 1500;
}  // namespace

bool Reconnector::isPublisher(const PeerUser& peer, const Publisher& publisher) {
  switch (publisher.where) {
    case Publisher::Where::thisHost:
      return peer.kind == PeerUser::Kind::localUser && peer.id == publisher.uid;
    case Publisher::Where::lan:
      return peer.kind == PeerUser::Kind::remoteHost && peer.id == publisher.hostIPv4;
    case Publisher::Where::unknown:
      break;
  }
  // Not listed: this user's own sender, or a host the URL names, which no
  // other user of this host can stand in for.
  return (peer.kind == PeerUser::Kind::localUser && peer.id == ::geteuid()) ||
         peer.kind == PeerUser::Kind::remoteHost;
}

bool Reconnector::connectOnce(const std::string& url, const Publisher& publisher, ReceiveQueue& queue,
                              const Session& session) {
  const SourceUrl parsed = SourceUrl::parse(url);
  if (sameHostPath && !parsed.local.empty() && publisher.where != Publisher::Where::lan) {
    try {
      SocketStream stream = SocketStream::connectLocal(parsed.local);
      pid_t pid = 0;
      uid_t uid = 0;
      if (!stream.peerCredentials(pid, uid) || !isPublisher({PeerUser::Kind::localUser, uid}, publisher))
        throw std::runtime_error("the socket's owner is not the source's publisher");
      const SessionEnd end = session(stream, Path::local);
      sameHostPath = end.pathWorks;
      return end.delivered;
    } catch (...) {
      // Not on this host (or not in its network namespace): TCP then.
    }
  }
  bool unreachable = false;
  for (const sockaddr_in& peer : parsed.tcp) {
    if (queue.stopped()) break;
    // A LAN source only at the address that answered for it.
    if (publisher.where == Publisher::Where::lan && peer.sin_addr.s_addr != publisher.hostIPv4) continue;
    try {
      std::optional<SocketStream> connected;
      try {
        connected.emplace(SocketStream::connect(peer, connectTimeoutMs));
      } catch (...) {
        unreachable = true;
        throw;
      }
      SocketStream& stream = *connected;
      // Anyone may listen on a port its sender freed: only the publisher's
      // socket gets this receiver's hello.
      if (!isPublisher(stream.connectedPeer(), publisher)) continue;
      return session(stream, Path::tcp).delivered;
    } catch (...) {
      // Refused, unreachable or out of memory: try the next address, then again later.
    }
  }
  // The LAN's finders ask for it again now instead of at its TTL (a source
  // whose host died leaves every list within a second).
  if (unreachable && publisher.where == Publisher::Where::lan) reportUnreachable(url);
  return false;
}

void Reconnector::run(ReceiveQueue& queue, const Session& session) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::string url = sourceUrl;
  // Who publishes the source, once a lookup found it: later lookups take
  // that publisher's source of the name and no other user's.
  Publisher publisher;
  bool first = true;
  int delayMs = firstDelayMs;
  while (!queue.stopped()) {
    if (const std::string routed = route(); !routed.empty()) {
      if (connectByName(routed, queue, session)) delayMs = firstDelayMs;
      if (queue.pause(firstDelayMs)) break;
      continue;
    }
    if (sourceName.empty()) {
      // A URL alone: its publisher is whoever lists it, once found; one look
      // a round, so an unlisted sender of this user is not kept waiting.
      std::string found = sourceUrl;
      Publisher by = publisher;
      if (!publisher.known() && resolveSource({}, 0, found, by)) publisher = by;
    } else {
      // The first try learns who publishes the URL given, without waiting;
      // later ones look the name up again, since a restarted sender listens
      // on another port.
      const bool hinted = first && !sourceUrl.empty();
      std::string found = hinted ? sourceUrl : std::string();
      Publisher by = publisher;
      if (resolveSource(sourceName, hinted ? 0 : resolveTimeoutMs, found, by)) {
        // Another user's source of the name, not at the URL given, is taken
        // only once this user's own has had time to be listed again: its
        // sender may be restarting (setName, setClocked) just now.
        const bool own = by.where == Publisher::Where::thisHost && by.uid == ::geteuid();
        if (publisher.known() || own || found == sourceUrl ||
            Clock::now() - started >= std::chrono::milliseconds(otherUsersAfterMs)) {
          url = found;
          publisher = by;
        }
      } else if (publisher.known()) {
        // Not listed now: never the old address, which anyone may listen on
        // once the sender has gone. A new lookup hears only live hosts, so
        // the LAN's finders of this process ask again now, not at its TTL.
        if (publisher.where == Publisher::Where::lan && !url.empty()) reportUnreachable(url);
        url.clear();
      }
    }
    first = false;
    // Only a session that delivered frames starts the pauses over: a sender
    // that accepts and then fails is not asked again fifty times a second.
    bool delivered = connectOnce(url, publisher, queue, session);
    // The source is gone: to its failover, if it named one, until it returns.
    std::string failover;
    {
      std::lock_guard<std::mutex> lock(hintMutex);
      failover = failoverName;
    }
    if (!delivered && !failover.empty() && route().empty() && !queue.stopped()) {
      failingOver.store(true, std::memory_order_release);
      delivered = connectByName(failover, queue, session);
      failingOver.store(false, std::memory_order_release);
    }
    if (delivered) delayMs = firstDelayMs;
    if (queue.pause(delayMs)) break;
    delayMs = std::min(delayMs * 2, longestDelayMs);
  }
}

}  // namespace kestrel::ndi

namespace kestrel::ndi {

bool Reconnector::connectByName(const std::string& name, ReceiveQueue& queue, const Session& session) {
  std::string url;
  Publisher by;
  if (!resolveSource(name, resolveTimeoutMs, url, by)) return false;
  return connectOnce(url, by, queue, session);
}

void Reconnector::setFailover(const std::string& name) {
  std::lock_guard<std::mutex> lock(hintMutex);
  failoverName = name;
}

bool Reconnector::setRoute(const std::string& name) {
  std::lock_guard<std::mutex> lock(hintMutex);
  if (routeName == name) return false;
  routeName = name;
  return true;
}

std::string Reconnector::route() {
  std::lock_guard<std::mutex> lock(hintMutex);
  return routeName;
}

}  // namespace kestrel::ndi
