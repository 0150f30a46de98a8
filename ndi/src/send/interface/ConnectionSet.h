// A sender's connected receivers: one Connection each, at most `linkLimit`,
// with what they tell the sender (their combined tally, the metadata they
// send) and what each asked to get (its bandwidth). Receivers on the
// same-host path are members of the video and audio rings as their
// bandwidth asks; their releases go to the rings.
//
// The slots are shared fairly between users (PeerIdentity: the local user that
// owns the peer's socket, or the remote host): when the table is full, a
// newcomer whose user holds fewer slots than another user takes the slot of
// one of that user's connections (one still in its hello first, else the
// newest); any other newcomer is refused at once.
//
// Thread rule: thread-safe. The waiting operations block up to their
// timeout; nothing here waits on the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Connection.h"
#include "FramePool.h"
#include "NDIlib.h"
#include "OwnedFd.h"
#include "SlotRing.h"
#include "VideoLevels.h"

namespace kestrel::ndi {

class ConnectionSet {
 public:
  static constexpr size_t linkLimit = 64;
  static constexpr size_t metadataLimit = 64;
  // Ring sizes: a receiver's queue plus a frame or two in the caller's
  // hands, and room for receivers that fall a few frames behind.
  static constexpr size_t videoSlots = WireProtocol::videoRingSlots;
  static constexpr size_t videoHoldLimit = 8;
  static constexpr size_t audioSlots = WireProtocol::audioRingSlots;
  static constexpr size_t audioHoldLimit = 24;
  // What a TCP receiver on another host may have waiting in the kernel, unsent.
  static constexpr int unsentCompressedBytes = 64 << 10;
  static constexpr int unsentRawBytes = 1 << 20;

  // A metadata text a receiver sent: NUL-terminated, `size` bytes before the NUL.
  struct Inbound {
    FrameRef text;
    int64_t timecode = 0;
  };

  ConnectionSet(const TransportTimings& timings, FramePool& readPool);
  // Closes and joins every connection.
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Serves a newly accepted receiver; turned away when the set is full (see
  // above) or when no thread or memory can serve it (said once in the
  // process, counted in the link figures: measureLinksAndReport). `local`: it came on
  // the same-host path. Blocks briefly (joins ended connections, looks the
  // peer's user up).
  void add(OwnedFd socket, bool local);
  // Lets go of connections that have ended, and drops receivers that hold
  // a shared frame too long.
  void reapClosed();

  // Whether any TCP receiver that said hello asked for messages of `type`
  // (metadata: any receiver).
  bool anyoneWants(MessageType type);
  // To every receiver that wants it on TCP (metadata: every receiver), queued;
  // not video: see broadcastVideo.
  void broadcast(const FrameRef& message, MessageType type);
  // levelBit() of every VideoLevel but none that some receiver gets now.
  unsigned videoLevels();
  // A whole encoded video message for the receivers at `level`; it replaces
  // what a receiver has not yet sent.
  void broadcastVideo(const FrameRef& message, VideoLevel level);

  // Measures the link of every TCP receiver at `level` and returns the coded
  // bytes per frame that all of them can take at `framesPerSecond`
  // (LinkMeter), the least of them; 0: no limit. Once a second it sends each
  // of them its link's figures as metadata a vendor's receiver may read too:
  // <kestrel_link quality="Q" bit_rate="B" dropped="D" uncoded="U"
  // turned_away="T"/> (the level's coded quality, the bits a second its link
  // delivered, the frames the sender dropped for it so far, the level's
  // pictures that could not be coded, the receivers this sender turned away
  // for want of a thread or memory).
  size_t measureLinksAndReport(VideoLevel level, double framesPerSecond, int quality, uint64_t uncoded);

  // Where receivers go instead (MessageType::failover or route), by source
  // name, empty for nowhere: sent now to every receiver served, and to each
  // later one after its hello.
  void setHint(MessageType type, const std::string& sourceName);

  // The FourCC of the video frames sent from now on: on a change every
  // receiver is told it, and each later one after its hello, as metadata a
  // vendor's receiver may read too: <kestrel_format fourcc="UYVY"/>.
  void noteSentFourCC(uint32_t fourCC);
  // A message every receiver gets once its hello is done, each time it
  // connects, in the order added; clear: later receivers get none.
  void addConnectionMetadata(const FrameRef& message);
  void clearConnectionMetadata();

  // The same-host path's rings.
  SlotRing& ring(Ring kind) { return kind == Ring::video ? videoRing : audioRing; }

  // Receivers that completed their hello and get frames; waits up to
  // `timeoutMs` for one.
  int count(uint32_t timeoutMs);
  // The combined tally; true when it changed since the last call, waiting up
  // to `timeoutMs` for a change. Every receiver is told it as metadata a
  // vendor's receiver may read too, after its hello and at each change:
  // <kestrel_tally on_program="true|false" on_preview="true|false"/>.
  bool tally(NDIlib_tally_t* out, uint32_t timeoutMs);
  // The oldest metadata a receiver sent; false when none came in `timeoutMs`.
  bool takeMetadata(uint32_t timeoutMs, Inbound& out);

 private:
  static bool wants(const Connection& connection, MessageType type);
  static VideoLevel levelOf(const Connection& connection);
  void retally();           // needs `mutex`
  FrameRef tallyMessage();  // needs `mutex`
  // One of the library's own metadata texts as a message; none without memory.
  FrameRef libraryMessage(const char* text, int length);
  bool makeRoomFor(const PeerIdentity& who);  // needs `mutex`
  void onMessage(Connection& connection, const ReceivedMessage& message);

  const TransportTimings timings;
  FramePool& readPool;
  SlotRing videoRing;
  SlotRing audioRing;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Connection>> links;
  NDIlib_tally_t combined{};
  uint64_t tallyVersion = 0;
  uint64_t tallySeen = 0;
  std::vector<Inbound> inbox;  // oldest first
  FrameRef hints[2];           // the newest failover and route messages, once set
  uint64_t refused = 0;        // turned away for want of a thread or memory
  FrameRef formatTold;         // the newest format message, once a frame went
  std::atomic<uint32_t> toldFourCC{0};
  std::vector<FrameRef> connectionMetadata;
};

}  // namespace kestrel::ndi
