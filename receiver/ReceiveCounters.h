// ReceiveCounters: the counts behind a receiver's statistics — the bytes and
// the frames skipped, a ring of the last deliveries (for the rate and latency
// of the last second), and what the sender last said of the link, its tally
// and the format it sent.
//
// Threads: counted on the receive thread, read by any; every operation is
// safe from any thread, takes its own mutex at most, and neither needs nor
// takes the interpreter lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

// What the sender last said of this receiver's compressed link.
struct LinkFigures {
  int codedQuality = 0;         // libjpeg-turbo's 1..100
  double bitRate = 0;           // bits a second the link delivered
  long long framesDropped = 0;  // by the sender, for this receiver
  long long framesUncoded = 0;  // pictures the sender could not code at this receiver's level
  long long turnedAway = 0;     // receivers the sender turned away for want of a thread or memory
};

// What the sender last said of its combined tally (from all its receivers).
struct SourceTally {
  bool onProgram = false;
  bool onPreview = false;
};

// The receiver's counts, as of the call.
struct ReceiveStats {
  bool connected = false;
  uint64_t framesDelivered = 0;
  int64_t framesDroppedByLibrary = 0;
  uint64_t framesSkipped = 0;
  uint64_t bytesReceived = 0;
  // Video frames delivered in the last second.
  double frameRate = 0.0;
  // Mean of the frames of the last second whose timestamp is known.
  std::optional<double> latencyMs;
  // Frames waiting in the library's queue of the newest connection now.
  int queuedVideo = 0;
  int queuedAudio = 0;
  int queuedMetadata = 0;
  // None until a sender of compressed video reports (once a second).
  std::optional<LinkFigures> link;
  // Seconds since the connection of the source set was last seen up (since
  // the source was set, when never); 0 while connected or with no source.
  double secondsUnconnected = 0.0;
  // The source set is listed but has had no connection for
  // NDIReceiver::unreachableAfterSeconds (filled by NDIReceiver, which
  // holds the finder).
  bool unreachable = false;
  // None until the sender tells it (at connection and at each change).
  std::optional<SourceTally> tally;
};

class ReceiveCounters {
 public:
  void countBytes(uint64_t bytes) { bytesCaptured.fetch_add(bytes, std::memory_order_relaxed); }
  void countSkipped() { framesSkipped.fetch_add(1, std::memory_order_relaxed); }
  // Counts a frame delivered at `deliveredAtNs` (steady clock) that the
  // sender stamped `timestamp` (the library's clock; 0 or INT64_MAX: not
  // known); returns its sequence number, 1 for the first.
  uint64_t countDelivery(int64_t deliveredAtNs, int64_t timestamp);

  void tellLink(const LinkFigures& figures);
  void tellTally(const SourceTally& tally);
  void tellFourCC(uint32_t fourCC) { toldFourCC.store(fourCC); }
  // The FourCC the sender last said it sends; 0 before it said.
  uint32_t sentFourCC() const { return toldFourCC.load(); }
  // The old source's tally and format are not the new one's; it tells its own.
  void forgetSource();

  // Fills the counts of `out` that are kept here: the skipped frames and
  // bytes, the frames delivered, the rate and latency of the second before
  // `nowNs` (steady clock), the link and the tally.
  void fill(ReceiveStats& out, int64_t nowNs);

 private:
  std::atomic<uint64_t> framesSkipped{0};
  std::atomic<uint64_t> bytesCaptured{0};
  // The last deliveries, for the rate and latency of the last second.
  struct Delivery {
    int64_t atNs;
    int64_t latencyNs;  // latencyUnknown when the frame had no timestamp
  };
  static constexpr int64_t latencyUnknown = INT64_MIN;
  static constexpr size_t recentLimit = 1024;
  std::optional<LinkFigures> link;         // under statsMutex
  std::optional<SourceTally> sourceTally;  // under statsMutex
  std::atomic<uint32_t> toldFourCC{0};     // as the sender last said; 0 before
  std::mutex statsMutex;
  uint64_t delivered = 0;
  Delivery recent[recentLimit] = {};
};
