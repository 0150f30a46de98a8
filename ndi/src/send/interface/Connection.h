// The sender's side of one connected receiver: a reader thread for what the
// receiver sends (hello, tally, metadata, releases of shared slots) and a
// writer thread that sends frames. On TCP, video goes through a one-frame
// slot that a newer frame replaces, so a slow receiver misses frames instead
// of holding up the sender; audio and metadata go through a short queue that
// drops its oldest entry when full. On the same-host path, frames lie in
// shared memory and only their small announcements travel, in a lane of
// their own that drops nothing: a receiver that lets it fill is too slow
// and is dropped. Every message goes out in the order it was offered.
//
// Thread rule: the offer operations and close() may be called from any
// thread and never block on the network. The callbacks run on the reader
// thread and must not destroy the Connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "FramePool.h"
#include "LinkMeter.h"
#include "MessageReader.h"
#include "PeerIdentity.h"
#include "SocketStream.h"
#include "TransportTimings.h"

namespace kestrel::ndi {

class Connection {
 public:
  // Messages after the hello. `payload` is null for empty messages.
  using MessageCallback = std::function<void(Connection&, const ReceivedMessage&)>;
  // Called once, on the reader thread, when the connection has ended.
  using ClosedCallback = std::function<void(Connection&)>;
  using HelloCallback = std::function<void(Connection&)>;

  // Starts both threads. `local`: the stream is the same-host path's
  // Unix-domain socket; `sameHost`: the receiver runs on this host (on
  // either path). `peer`: who is at the other end, for sharing out
  // connection slots. Throws std::system_error when a thread cannot start.
  Connection(SocketStream stream, bool local, bool sameHost, const TransportTimings& timings,
             FramePool& readPool, HelloCallback onHello, MessageCallback onMessage, ClosedCallback onClosed,
             PeerIdentity peer = {});
  // Closes and joins both threads; closing wakes them at once, so this is quick.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A whole encoded message (header and payload, `size` bytes). The caller
  // must not write to the buffer afterwards, except to finish filling what
  // readyBytes() does not yet cover.
  void offerVideo(FrameRef message);
  void offerQueued(FrameRef message);
  // A message without payload, with `descriptor` attached when valid. False
  // when closed, or when the lane is full, which closes the connection.
  bool offerControl(const MessageHeader& header, OwnedFd descriptor);

  bool local() const { return isLocal; }

  bool helloDone() const { return hello.load(std::memory_order_acquire); }
  // Set by the owner once the connection is set up to get frames (after its hello).
  void markServed() { served.store(true, std::memory_order_release); }
  bool isServed() const { return served.load(std::memory_order_acquire); }
  bool closed() const { return isClosed.load(std::memory_order_acquire); }
  int bandwidth() const { return bandwidthAsked.load(std::memory_order_acquire); }
  // WireProtocol::coding* bits of the hello: what the receiver decodes besides raw video.
  uint32_t videoCodings() const { return codings.load(std::memory_order_acquire); }
  const bool sameHost;
  // Bit 0: on program, bit 1: on preview, as the receiver last sent it.
  unsigned tallyBits() const { return tally.load(std::memory_order_acquire); }
  const PeerIdentity& peer() const { return peerIdentity; }

  // What this receiver's link carries (TCP video).
  LinkMeter& link() { return meter; }

  // See SocketStream::limitUnsent and queued.
  bool limitUnsent(int bytes) { return stream.limitUnsent(bytes); }
  bool queued(long& unacknowledged, long& unsent, uint32_t& roundTripUs) const {
    return stream.queued(unacknowledged, unsent, roundTripUs);
  }

  // Ends the connection: wakes both threads; does not join.
  void close() noexcept;

  static constexpr size_t queueLimit = 32;
  static constexpr size_t controlLimit = 256;

 private:
  void readLoop();
  void writeLoop();
  bool writeMessage(FrameBuffer& message);

  SocketStream stream;
  const bool isLocal;
  TransportTimings timings;
  MessageReader reader;
  HelloCallback onHello;
  MessageCallback onMessage;
  ClosedCallback onClosed;
  const PeerIdentity peerIdentity;

  std::atomic<bool> hello{false};
  std::atomic<bool> served{false};
  std::atomic<bool> isClosed{false};
  std::atomic<int> bandwidthAsked{0};
  std::atomic<uint32_t> codings{0};
  std::atomic<unsigned> tally{0};

  std::mutex mutex;
  std::condition_variable wake;
  std::mutex writeMutex;  // held for each message written; after `mutex` when both
  // Sequence numbers keep the order in which video and queued messages were offered.
  uint64_t nextSequence = 0;
  FrameRef videoSlot;
  uint64_t videoSequence = 0;
  FrameRef queue[queueLimit];
  uint64_t queueSequence[queueLimit] = {};
  size_t queueHead = 0;
  size_t queueCount = 0;
  struct Control {
    uint8_t header[WireProtocol::headerBytes];
    OwnedFd descriptor;
    uint64_t sequence;
  };
  std::unique_ptr<Control[]> control;  // controlLimit entries on the same-host path
  size_t controlHead = 0;
  size_t controlCount = 0;

  LinkMeter meter;
  std::thread readerThread;
  std::thread writerThread;
};

}  // namespace kestrel::ndi
