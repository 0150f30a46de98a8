// Keeps a receiver connected to its source: tries the URL it was given, then
// the URL that discovery lists for the source's name (a restarted sender
// listens on another port), pausing longer after every round that
// delivered no frame. A URL's same-host path is tried first, unless it is
// not allowed or once failed on this receiver; then each TCP address in
// turn. The source is the name from one publisher: the first lookup that
// finds it fixes who, and later lookups take no other user's source of the
// same name. Each connection goes on only when its peer is that publisher;
// a URL no lookup vouches for reaches only this user's own sender or
// another host. A source of this host's registry that the LAN also answered
// for from another network namespace (containers sharing /tmp but not the
// network) is tried there next, in the same round, as a LAN source. A listed
// source that no path reaches for a second is said once, with what each
// path said, and again only after frames have flowed since.
//
// Failover and routing: a sender may name a failover source, which the
// receiver connects to when a round finds the source gone; a router names a
// route, which the receiver connects to instead of the source until it
// changes. Who watches for the source's return and the route's changes is
// SourceFollower; it ends the session in hand to move.
//
// Thread rule: run() blocks on the calling thread until `queue` is stopped.
// The failover and route calls are thread-safe.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Discovery.h"
#include "PeerIdentity.h"
#include "SourcePath.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

class ReceiveQueue;
class SocketStream;

class Reconnector {
 public:
  // How a session ended.
  struct SessionEnd {
    bool delivered = false;  // it delivered at least one frame
    bool pathWorks = true;   // false: the same-host path cannot serve this receiver
  };
  using Session = std::function<SessionEnd(SocketStream&, Path)>;

  // How long one lookup of a source by name waits for discovery to list it.
  static constexpr uint32_t resolveTimeoutMs = 250;

  Reconnector(std::string sourceName, std::string sourceUrl, bool sameHostPath)
      : sourceName(std::move(sourceName)), sourceUrl(std::move(sourceUrl)), sameHostPath(sameHostPath) {}

  // Calls `session` with every stream it connects, on this thread; the
  // session returns when the connection has ended. Pauses wait on `queue`,
  // whose stop() ends the loop.
  void run(ReceiveQueue& queue, const Session& session);

  // Failover and routing (see above); empty names clear them. setRoute()
  // returns whether the route changed.
  void setFailover(const std::string& name);
  bool setRoute(const std::string& name);
  std::string route();
  // Whether the session in hand is with the failover source.
  bool onFailover() const { return failingOver.load(std::memory_order_acquire); }
  const std::string& source() const { return sourceName; }
  // The receiver's lookups, also for its SourceFollower: they share what
  // discovery heard while the receiver lives.
  SourceLookup& lookup() { return sourceLookup; }
  // Who publishes the source, once a lookup found it (unknown before).
  PeerIdentity publisher();

  // Whether the other end of a connection is `publisher`'s: on this host the
  // user owning the peer's socket, on the LAN the answering address; while
  // the publisher is not known, this user or another host.
  static bool isPublisher(const PeerIdentity& peer, const PeerIdentity& publisher);
  // Whether the TCP address `peer` may lead to `publisher`: a LAN source
  // only at the address that answered for it.
  static bool mayLeadTo(const sockaddr_in& peer, const PeerIdentity& publisher) {
    return publisher.where != PeerIdentity::Where::remoteHost || peer.sin_addr.s_addr == publisher.id;
  }

 private:
  // One round to the failover source or the route; true when it delivered a frame.
  bool connectByName(const std::string& name, ReceiveQueue& queue, const Session& session);

  // What one round over a source's paths came to.
  struct Attempt {
    bool reached = false;    // a session ran with the publisher
    bool delivered = false;  // and delivered a frame
    std::string why;         // not reached: what each path said
  };
  // One round over the URL's paths, then those of `lanEcho` (looked for
  // once a URL when this host's paths fail, kept for later rounds). Every path only to a peer the kernel says
  // is the publisher (isPublisher): anyone may bind a socket name or a port once its sender has gone.
  Attempt connectOnce(const std::string& url, const PeerIdentity& publisher, SourcePath& lanEcho,
                      ReceiveQueue& queue, const Session& session);
  Attempt tryPaths(const std::string& url, const PeerIdentity& publisher, ReceiveQueue& queue,
                   const Session& session);
  // Says once that the listed source at `url` cannot be reached, when no
  // round has reached it for a second.
  void noteReach(const Attempt& attempt, const std::string& url);

  const std::string sourceName;
  const std::string sourceUrl;
  bool sameHostPath;

  // Since when no round reached the listed source; whether that was said.
  std::chrono::steady_clock::time_point unreachedSince{};
  bool unreachedSaid = false;
  // The URL whose LAN answer was last waited for.
  std::string echoSoughtFor;

  std::mutex hintMutex;
  std::string failoverName;
  std::string routeName;
  PeerIdentity knownPublisher;
  std::atomic<bool> failingOver{false};
  SourceLookup sourceLookup;
};

}  // namespace kestrel::ndi
