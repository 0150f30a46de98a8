#include "Reconnector.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "Discovery.h"
#include "ReceiveQueue.h"
#include "Report.h"
#include "SocketStream.h"
#include "SourceUrl.h"

namespace kestrel::ndi {

namespace {
constexpr uint32_t connectTimeoutMs = 1000;
constexpr int firstDelayMs = 20;
constexpr int longestDelayMs = 500;
constexpr int otherUsersAfterMs = 1500;
// A LAN answer comes within milliseconds of the query; a host that has not
// answered in this long is not there.
constexpr uint32_t echoWaitMs = 1000;
}  // namespace

bool Reconnector::isPublisher(const PeerIdentity& peer, const PeerIdentity& publisher) {
  if (publisher.known()) return peer == publisher;
  // Not listed: this user's own sender, or a host the URL names, which no
  // other user of this host can stand in for.
  return (peer.where == PeerIdentity::Where::localUser && peer.id == ::geteuid()) ||
         peer.where == PeerIdentity::Where::remoteHost;
}

namespace {

constexpr auto unreachedSayAfter = std::chrono::seconds(1);

std::string addressText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

std::string peerText(const PeerIdentity& peer) {
  switch (peer.where) {
    case PeerIdentity::Where::localUser:
      return "user " + std::to_string(peer.id) + " of this host";
    case PeerIdentity::Where::remoteHost: {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.id, text, sizeof text);
      return "host " + std::string(text);
    }
    case PeerIdentity::Where::unknown:
      break;
  }
  return "an unknown process of this host";
}

void addReason(std::string& why, const std::string& reason) {
  if (!why.empty()) why += "; ";
  why += reason;
}

}  // namespace

Reconnector::Attempt Reconnector::tryPaths(const std::string& url, const PeerIdentity& publisher,
                                           ReceiveQueue& queue, const Session& session) {
  Attempt attempt;
  const SourceUrl parsed = SourceUrl::parse(url);
  if (sameHostPath && !parsed.local.empty() && publisher.where != PeerIdentity::Where::remoteHost) {
    try {
      SocketStream stream = SocketStream::connectLocal(parsed.local);
      pid_t pid = 0;
      uid_t uid = 0;
      if (!stream.peerCredentials(pid, uid) || !isPublisher({PeerIdentity::Where::localUser, uid}, publisher))
        throw std::runtime_error("local socket " + parsed.local +
                                 ": its owner is not the source's publisher");
      const SessionEnd end = session(stream, Path::local);
      sameHostPath = end.pathWorks;
      attempt.reached = true;
      attempt.delivered = end.delivered;
      return attempt;
    } catch (const std::exception& e) {
      // Not on this host (or not in its network namespace): TCP then.
      addReason(attempt.why, e.what());
    }
  }
  bool unreachable = false;
  for (const sockaddr_in& peer : parsed.tcp) {
    if (queue.stopped()) break;
    if (!mayLeadTo(peer, publisher)) continue;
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
      const PeerIdentity listener = stream.connectedPeer();
      if (!isPublisher(listener, publisher)) {
        addReason(attempt.why,
                  addressText(peer) + ": answered by " + peerText(listener) + ", not the source's publisher");
        continue;
      }
      attempt.reached = true;
      attempt.delivered = session(stream, Path::tcp).delivered;
      return attempt;
    } catch (const std::exception& e) {
      // Refused, unreachable or out of memory: try the next address, then again later.
      addReason(attempt.why, e.what());
    }
  }
  // The LAN's finders ask for it again now instead of at its TTL (a source
  // whose host died leaves every list within a second).
  if (unreachable && publisher.where == PeerIdentity::Where::remoteHost) reportUnreachable(url);
  if (attempt.why.empty())
    addReason(attempt.why, "no path in \"" + url + "\" leads to the source's publisher");
  return attempt;
}

Reconnector::Attempt Reconnector::connectOnce(const std::string& url, const PeerIdentity& publisher,
                                              SourcePath& lanEcho, ReceiveQueue& queue,
                                              const Session& session) {
  Attempt attempt = tryPaths(url, publisher, queue, session);
  if (attempt.reached || queue.stopped()) return attempt;
  // A lookup returns at this host's entry, before the LAN has answered:
  // wait for that answer once a URL, when this host's path fails.
  if (!lanEcho.publisher.known() && echoSoughtFor != url) {
    echoSoughtFor = url;
    sourceLookup.resolveLanEcho(url, publisher, echoWaitMs, lanEcho);
  }
  if (!lanEcho.publisher.known() || queue.stopped()) return attempt;
  // This host's entry, answered for on the LAN from another network
  // namespace: that address, at once.
  Attempt echo = tryPaths(lanEcho.url, lanEcho.publisher, queue, session);
  if (!echo.reached) {
    addReason(attempt.why, echo.why);
    echo.why = std::move(attempt.why);
  }
  return echo;
}

void Reconnector::noteReach(const Attempt& attempt, const std::string& url) {
  using Clock = std::chrono::steady_clock;
  if (attempt.reached) {
    unreachedSince = {};
    // Lost again after frames flowed: a new fact, said again.
    if (attempt.delivered) unreachedSaid = false;
    return;
  }
  const Clock::time_point now = Clock::now();
  if (unreachedSince == Clock::time_point{}) unreachedSince = now;
  if (unreachedSaid || now - unreachedSince < unreachedSayAfter) return;
  unreachedSaid = true;
  report::line("cannot reach " + (sourceName.empty() ? url : sourceName) + ": " + attempt.why);
}

void Reconnector::run(ReceiveQueue& queue, const Session& session) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::string url = sourceUrl;
  // Who publishes the source, once a lookup found it: later lookups take
  // that publisher's source of the name and no other user's.
  PeerIdentity publisher;
  // The LAN's answer for the same source of this host, when one came.
  SourcePath lanEcho;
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
      PeerIdentity by = publisher;
      SourcePath echo;
      if (!publisher.known() && sourceLookup.resolve({}, 0, found, by, &echo)) {
        publisher = by;
        lanEcho = echo;
      }
    } else {
      // The first try learns who publishes the URL given, without waiting;
      // later ones look the name up again, since a restarted sender listens
      // on another port.
      const bool hinted = first && !sourceUrl.empty();
      std::string found = hinted ? sourceUrl : std::string();
      PeerIdentity by = publisher;
      SourcePath echo;
      if (sourceLookup.resolve(sourceName, hinted ? 0 : resolveTimeoutMs, found, by, &echo)) {
        // Another user's source of the name, not at the URL given, is taken
        // only once this user's own has had time to be listed again: its
        // sender may be restarting (setName, setClocked) just now.
        const bool own = by.where == PeerIdentity::Where::localUser && by.id == ::geteuid();
        if (publisher.known() || own || found == sourceUrl ||
            Clock::now() - started >= std::chrono::milliseconds(otherUsersAfterMs)) {
          // A quick lookup may return before the LAN's answer: the echo
          // found for this URL stays.
          if (echo.publisher.known() || found != url || by != publisher) lanEcho = echo;
          url = found;
          publisher = by;
        }
      } else if (publisher.known()) {
        // Not listed now: never the old address, which anyone may listen on
        // once the sender has gone. A new lookup hears only live hosts, so
        // the LAN's finders of this process ask again now, not at its TTL.
        if (publisher.where == PeerIdentity::Where::remoteHost && !url.empty()) reportUnreachable(url);
        url.clear();
        lanEcho = {};
      }
    }
    first = false;
    {
      std::lock_guard<std::mutex> lock(hintMutex);
      knownPublisher = publisher;
    }
    // Only a session that delivered frames starts the pauses over: a sender
    // that accepts and then fails is not asked again fifty times a second.
    const Attempt attempt = connectOnce(url, publisher, lanEcho, queue, session);
    // Only a listed source is said unreachable: one not listed is gone.
    if (publisher.known() && !url.empty() && !queue.stopped()) noteReach(attempt, url);
    bool delivered = attempt.delivered;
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
  PeerIdentity by;
  SourcePath echo;
  if (!sourceLookup.resolve(name, resolveTimeoutMs, url, by, &echo)) return false;
  return connectOnce(url, by, echo, queue, session).delivered;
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

PeerIdentity Reconnector::publisher() {
  std::lock_guard<std::mutex> lock(hintMutex);
  return knownPublisher;
}

std::string Reconnector::route() {
  std::lock_guard<std::mutex> lock(hintMutex);
  return routeName;
}

}  // namespace kestrel::ndi
