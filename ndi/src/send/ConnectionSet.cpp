/*
 * Keeps a sender's receivers: admits them, hands each the messages its hello asked for, and
 * gathers their tally and metadata. Each Connection calls back on its own reader thread: the hello
 * joins the rings and queues the stored messages, later messages update the shared state, and the
 * close leaves the rings again. `mutex` guards the list and that state, and `changed` wakes those
 * waiting in count(), tally() and takeMetadata(). Connections are called with `mutex` held but run
 * their callbacks without their own lock, so the lock order stays one way; joining one needs
 * `mutex` free.
 */
#include "ConnectionSet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "KestrelNotes.h"
#include "Loopback.h"
#include "OutgoingFrames.h"
#include "Report.h"
#include "Settings.h"
#include "SocketStream.h"
#include "TimeBase.h"

namespace kestrel::ndi {

namespace {

// A peer on loopback, or one that reached this host from one of the host's
// own addresses, runs here.
bool peerOnThisHost(const OwnedFd& socket) {
  sockaddr_in local{}, peer{};
  socklen_t localBytes = sizeof local, peerBytes = sizeof peer;
  // A socket that is not IPv4, or whose addresses cannot be read, counts as coming from another
  // host.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &localBytes) != 0 ||
      ::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &peerBytes) != 0 ||
      peer.sin_family != AF_INET)
    return false;
  return isLoopback(peer) || peer.sin_addr.s_addr == local.sin_addr.s_addr;
}

}  // namespace

ConnectionSet::ConnectionSet(const TransportTimings& timingsIn, FramePool& readPoolIn)
    : timings(timingsIn),
      readPool(readPoolIn),
      videoRing(Ring::video, videoSlots, videoHoldLimit, timingsIn.leaseTimeoutMs),
      audioRing(Ring::audio, audioSlots, audioHoldLimit, timingsIn.leaseTimeoutMs) {
  links.reserve(linkLimit);
}

ConnectionSet::~ConnectionSet() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing.swap(links);
  }
  // All are closed before the first is joined, so their threads wind down side by side. The joins
  // belong in this body because the last callbacks still use the rings and `mutex`.
  for (auto& connection : closing) connection->close();
  closing.clear();  // joins, without `mutex` held: the callbacks take it
}

// Called with `mutex` held. Say the limit is 8: if one user holds 6 links and another 2, the
// second may take one, as 2 + 1 < 6. At 4 and 4 a newcomer with none gets one too, but either of
// the two is refused, as 4 + 1 >= 4.
bool ConnectionSet::makeRoomFor(const PeerIdentity& who) {
  std::vector<std::pair<PeerIdentity, size_t>> counts;  // open links by user
  size_t open = 0;
  for (const auto& connection : links) {
    if (connection->closed()) continue;
    ++open;
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](auto& c) { return c.first == connection->peer(); });
    if (it == counts.end())
      counts.emplace_back(connection->peer(), 1);
    else
      ++it->second;
  }
  if (open < linkLimit) return true;
  size_t mine = 0;
  const std::pair<PeerIdentity, size_t>* most = nullptr;
  for (const auto& c : counts) {
    if (c.first == who)
      mine = c.second;
    else if (!most || c.second > most->second)
      most = &c;
  }
  // Full: a user holding fewer slots than another gets one of that other's,
  // so no user's connections can keep another's receivers out.
  if (!most || mine + 1 >= most->second) return false;
  Connection* victim = nullptr;
  // `links` is in order of arrival, so a walk that reaches the end leaves the newest in `victim`.
  for (const auto& connection : links) {
    if (connection->closed() || connection->peer() != most->first) continue;
    // One still in its hello first, else the newest.
    victim = connection.get();
    if (!victim->helloDone()) break;
  }
  victim->close();
  return true;
}

void ConnectionSet::onMessage(Connection& connection, const ReceivedMessage& message) {
  // Releases are settled by the ring before `mutex` is taken, so a receiver handing back a frame
  // does not wait for a broadcast.
  if (message.header.type == MessageType::slotRelease) {
    if (!ring(message.header.ring).release(&connection, message.header.slot, message.header.sequence))
      connection.close();  // released a frame it never had
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (message.header.type == MessageType::metadata) {
    FrameRef text = message.payload;
    // Metadata without a payload becomes an empty string: the terminator is there to read, though
    // the size is 0.
    if (!text) {
      text = readPool.acquire(1);
      text->data()[0] = 0;
      text->size = 0;
    }
    if (inbox.size() >= metadataLimit) inbox.erase(inbox.begin());
    inbox.push_back({std::move(text), message.header.timecode});
  }
  // The reader stored the new tally bits before this callback, so they are counted here.
  retally();
  changed.notify_all();
}

void ConnectionSet::add(OwnedFd socket, bool local) {
  reapClosed();
  const PeerIdentity who = PeerIdentity::of(socket.get());
  try {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Refused at once: the socket closes now and the peer retries later.
      if (!makeRoomFor(who)) return;
    }
    // Asked now because the socket moves into the stream below.
    const bool sameHost = local || peerOnThisHost(socket);
    // Built without `mutex`: if the writer thread cannot start, the constructor joins the reader,
    // whose closed callback takes `mutex`.
    auto connection = std::make_unique<Connection>(
        SocketStream(std::move(socket)), local, sameHost, timings, readPool,
        [this](Connection& c) {
          if (c.local()) {
            // Both lambdas refer to `c` itself. The closed callback runs later on this same thread
            // and calls leave() before the Connection can be destroyed.
            auto offer = [&c](const MessageHeader& m, OwnedFd fd) {
              return c.offerControl(m, std::move(fd));
            };
            auto close = [&c] { c.close(); };
            const int bandwidth = c.bandwidth();
            // Raw video through the ring; a preview comes as messages on the socket.
            if (levelOf(c) == VideoLevel::raw) videoRing.join(&c, c.peer().id, offer, close);
            if (bandwidth != NDIlib_recv_bandwidth_metadata_only)
              audioRing.join(&c, c.peer().id, offer, close);
          } else if (!c.sameHost) {
            // Live: no more than about a compressed frame (or a slice of a
            // raw one) waits in the kernel; newer frames replace older in
            // the connection's own slot.
            c.limitUnsent(levelOf(c) == VideoLevel::raw ? unsentRawBytes : unsentCompressedBytes);
          }
          // Held until the last stored message is queued, so a hint or format set meanwhile comes
          // after the stored one and is not overtaken by it.
          std::lock_guard<std::mutex> lock(mutex);
          c.markServed();  // counted from here on: a frame sent now reaches it
          for (const FrameRef& hint : hints)
            if (hint) c.offerQueued(hint);
          // The program's connection metadata first, then the library's own notes.
          for (const FrameRef& text : connectionMetadata) c.offerQueued(text);
          if (FrameRef told = tallyMessage()) c.offerQueued(told);
          if (formatTold) c.offerQueued(formatTold);
          changed.notify_all();
        },
        [this](Connection& c, const ReceivedMessage& message) { onMessage(c, message); },
        [this](Connection& c) {
          videoRing.leave(&c);
          audioRing.leave(&c);
          std::lock_guard<std::mutex> lock(mutex);
          // The connection is marked closed before this callback, so its bits drop out of the sum.
          retally();
          changed.notify_all();
        },
        who);
    std::lock_guard<std::mutex> lock(mutex);
    links.push_back(std::move(connection));
    // The reader may have taken a tally before the link was in the list, where retally() could not
    // see it.
    retally();
    changed.notify_all();
  } catch (...) {
    // No thread or memory for this receiver: it is turned away, the others go on.
    report::firstFailure("a receiver was turned away");
    // Counts failures only, not peers turned away for lack of room; receivers are told the number
    // in their link report.
    std::lock_guard<std::mutex> lock(mutex);
    ++refused;
  }
}

void ConnectionSet::reapClosed() {
  videoRing.expire();
  audioRing.expire();
  // Declared before `lock` because locals are destroyed in reverse order: the joins wait for
  // closed callbacks that need `mutex`.
  std::vector<std::unique_ptr<Connection>> finished;  // joined after the lock
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = links.begin(); it != links.end();) {
    if ((*it)->closed()) {
      finished.push_back(std::move(*it));
      it = links.erase(it);
    } else {
      ++it;
    }
  }
}

// Called with `mutex` held. Combines the open links: one on program (1) and another on preview (2)
// give both, and when the first closes only preview is left.
void ConnectionSet::retally() {
  NDIlib_tally_t now{};
  for (const auto& connection : links) {
    if (connection->closed()) continue;
    const unsigned bits = connection->tallyBits();
    now.on_program = now.on_program || (bits & 1) != 0;
    now.on_preview = now.on_preview || (bits & 2) != 0;
  }
  if (now.on_program != combined.on_program || now.on_preview != combined.on_preview) {
    // Set before tallyMessage(), which writes out `combined`.
    combined = now;
    ++tallyVersion;
    if (FrameRef told = tallyMessage())
      for (const auto& connection : links)
        if (connection->isServed() && !connection->closed()) connection->offerQueued(told);
  }
}

FrameRef ConnectionSet::libraryMessage(const char* text, int length) {
  NDIlib_metadata_frame_t report;
  // The length counts the terminating zero.
  report.length = length + 1;
  report.p_data = const_cast<char*>(text);
  try {
    return OutgoingFrames::encodeMetadata(report, readPool);
  } catch (const std::bad_alloc&) {
    return {};  // told at the next change
  }
}

FrameRef ConnectionSet::tallyMessage() {
  char text[64];
  const int length = kestrelNotes::writeTally(text, sizeof text, {combined.on_program, combined.on_preview});
  return libraryMessage(text, length);
}

void ConnectionSet::noteSentFourCC(uint32_t fourCC) {
  // Once a frame without a change: no lock.
  if (toldFourCC.load(std::memory_order_relaxed) == fourCC) return;
  char text[32];
  const int length = kestrelNotes::writeFormat(text, sizeof text, fourCC);
  FrameRef message = libraryMessage(text, length);
  // `toldFourCC` is still the old value here, so the next frame tries again.
  if (!message) return;
  std::lock_guard<std::mutex> lock(mutex);
  toldFourCC.store(fourCC, std::memory_order_relaxed);
  // Kept for receivers whose hello comes later.
  formatTold = message;
  for (const auto& connection : links)
    if (connection->isServed() && !connection->closed()) connection->offerQueued(message);
}

// Whether this type goes to the receiver as a message on its socket. A local receiver of raw video
// gives false for video although the ring serves it; types other than video and audio go to anyone
// past the hello.
bool ConnectionSet::wants(const Connection& connection, MessageType type) {
  if (!connection.helloDone() || connection.closed()) return false;
  // On the same-host path raw video and audio go through the rings.
  if (connection.local() && type == MessageType::video) return levelOf(connection) == VideoLevel::preview;
  if (connection.local() && type == MessageType::audio) return false;
  if (type == MessageType::video) return levelOf(connection) != VideoLevel::none;
  if (type == MessageType::audio) return connection.bandwidth() != NDIlib_recv_bandwidth_metadata_only;
  return true;
}

// Rests on what the hello stored, so wants() checks helloDone() before it asks.
VideoLevel ConnectionSet::levelOf(const Connection& connection) {
  return VideoLevels::of(connection.bandwidth(), connection.videoCodings(), connection.sameHost,
                         Settings::get().networkVideoRaw);
}

// One bit for each level that some receiver takes over its socket, however many share it; 0 when
// none does.
unsigned ConnectionSet::videoLevels() {
  std::lock_guard<std::mutex> lock(mutex);
  unsigned levels = 0;
  for (const auto& connection : links)
    if (wants(*connection, MessageType::video)) levels |= levelBit(levelOf(*connection));
  return levels;
}

// An offered frame replaces one still waiting, so a slow receiver skips pictures without holding
// up the others.
void ConnectionSet::broadcastVideo(const FrameRef& message, VideoLevel level) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& connection : links)
    if (wants(*connection, MessageType::video) && levelOf(*connection) == level)
      connection->offerVideo(message);
}

// Returns the smallest target among the network receivers at this level, so the slowest link
// decides; `unlimited` when none sets a bound.
size_t ConnectionSet::measureLinksAndReport(VideoLevel level, double fps, int quality, uint64_t uncoded) {
  const int64_t now = TimeBase::steadyNs();
  std::lock_guard<std::mutex> lock(mutex);
  size_t least = LinkMeter::unlimited;
  for (const auto& connection : links) {
    if (connection->local() || !wants(*connection, MessageType::video) || levelOf(*connection) != level)
      continue;
    LinkMeter& meter = connection->link();
    // Stays -1 when no measurement is due, and target() is then called without a fresh figure.
    long unacknowledged = -1, unsent = 0;
    uint32_t roundTripUs = 0;
    if (meter.due(now)) connection->queued(unacknowledged, unsent, roundTripUs);
    const size_t target = meter.target(fps, now, unacknowledged, roundTripUs);
    if (meter.reportDue(now)) {
      const LinkMeter::Figures figures = meter.figures();
      char text[kestrelNotes::linkBytesLimit];
      const int length = kestrelNotes::writeLink(
          text, sizeof text,
          {quality, figures.deliveredBitsPerSecond, static_cast<unsigned long long>(figures.framesDropped),
           static_cast<unsigned long long>(uncoded), static_cast<unsigned long long>(refused)});
      if (FrameRef message = libraryMessage(text, length)) connection->offerQueued(message);
    }
    // `unlimited` is tested by name and not by size: targets of unlimited, 90000 and 60000 give
    // 60000.
    if (target != LinkMeter::unlimited && (least == LinkMeter::unlimited || target < least)) least = target;
  }
  return least;
}

bool ConnectionSet::anyoneWants(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& connection : links)
    if (wants(*connection, type)) return true;
  return false;
}

void ConnectionSet::broadcast(const FrameRef& message, MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& connection : links) {
    // Video is left out because it goes by level through broadcastVideo(), where newer frames
    // replace older.
    if (type != MessageType::video && wants(*connection, type)) connection->offerQueued(message);
  }
}

void ConnectionSet::setHint(MessageType type, const std::string& sourceName) {
  const std::string name = sourceName.substr(0, WireProtocol::maxNameBytes);
  MessageHeader header;
  header.type = type;
  // The payload is all text, so both counts are equal; an empty name still makes a message, of the
  // header alone.
  header.payloadBytes = header.textBytes = uint32_t(name.size());
  const size_t total = WireProtocol::headerBytes + name.size();
  FrameRef message = readPool.acquire(total);
  WireProtocol::encode(header, message->data());
  std::copy(name.begin(), name.end(), message->data() + WireProtocol::headerBytes);
  message->size = total;
  std::lock_guard<std::mutex> lock(mutex);
  // Only the latest hint of each kind is kept, for receivers still to come.
  hints[type == MessageType::failover ? 0 : 1] = message;
  for (const auto& connection : links)
    if (connection->isServed() && !connection->closed()) connection->offerQueued(message);
}

// Only stored: receivers get it at their hello, so those already served are not sent it.
void ConnectionSet::addConnectionMetadata(const FrameRef& message) {
  std::lock_guard<std::mutex> lock(mutex);
  connectionMetadata.push_back(message);
}

void ConnectionSet::clearConnectionMetadata() {
  std::vector<FrameRef> cleared;  // let go after the lock
  std::lock_guard<std::mutex> lock(mutex);
  cleared.swap(connectionMetadata);
}

// Waits only while nobody is served, and does not count receivers still in their hello.
int ConnectionSet::count(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  auto helloed = [this] {
    int n = 0;
    for (const auto& connection : links) n += connection->isServed() && !connection->closed();
    return n;
  };
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return helloed() > 0; });
  return helloed();
}

bool ConnectionSet::tally(NDIlib_tally_t* out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // `tallySeen` is shared by all callers, so a change is reported once. Two changes between calls
  // give one true, with the latest state; on a timeout `out` is still filled.
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return tallyVersion != tallySeen; });
  if (out) *out = combined;
  const bool differs = tallyVersion != tallySeen;
  tallySeen = tallyVersion;
  return differs;
}

bool ConnectionSet::takeMetadata(uint32_t timeoutMs, Inbound& out) {
  // Hands out the oldest message first; on a timeout `out` is left as it was.
  std::unique_lock<std::mutex> lock(mutex);
  if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !inbox.empty(); }))
    return false;
  out = std::move(inbox.front());
  inbox.erase(inbox.begin());
  return true;
}

}  // namespace kestrel::ndi
