// Which video frame a caller on its own clock gets: the frame whose time is
// nearest the call's, with hysteresis. Frame times are the sender's
// timestamps, mapped onto this host's clock by a slowly smoothed offset (the
// network's jitter does not move it); a call shows them `latency` late, so
// the frame it wants has arrived. The step from one call to the next is
// "the next frame" unless the call's time is clearly (by a fifth of a frame)
// nearer another: a 0.1% drift then gives one repeat or drop per thousand
// frames, never a run of them around the boundary.
//
// Pure logic on the caller's thread: no clock of its own, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kestrel::ndi {

class VideoSync {
 public:
  static constexpr double hysteresis = 0.2;  // of a frame period

  // A frame arrived at `arrivedSeconds` (this host's clock) with the
  // sender's `sourceSeconds`; `periodSeconds` from its frame rate. `id`: the
  // caller's name for it, never 0.
  void add(uint64_t id, double sourceSeconds, double arrivedSeconds, double periodSeconds);
  // The frame to show at `nowSeconds`; 0 before the first.
  uint64_t choose(double nowSeconds);
  // Frames no call can choose any more, oldest first; the list is emptied.
  std::vector<uint64_t> takeDiscarded();
  // Forgets every frame (a new stream); they become discarded.
  void reset();

 private:
  struct Entry {
    uint64_t id;
    double sourceSeconds;
  };
  void discardBefore(size_t index);

  std::deque<Entry> entries;  // by source time; entries[0] is the one shown, once one is
  bool showing = false;
  bool offsetKnown = false;
  double offset = 0;  // this host's clock minus the sender's
  double period = 1.0 / 60;
  std::vector<uint64_t> discarded;
};

}  // namespace kestrel::ndi
