// Which receivers of a shared inter-frame stream wait for a key frame, and
// when the encoder must make one. A receiver waits after it joins and after
// a picture of the stream was lost for it (replaced before it went out):
// until the next key frame it gets no picture, so it never shows one built
// on a reference it lacks. One key frame serves every receiver waiting, and
// key frames come at most every keySpacingNs, so a receiver that joins or
// loses pictures again and again costs the others no more than one key frame
// in that time, and a waiting receiver gets its key frame within that time
// and one picture's coding.
//
// Thread rule: thread-safe; nothing blocks.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace kestrel::ndi {

class KeyFrameRequests {
 public:
  static constexpr int64_t keySpacingNs = 100000000;

  // Receiver `id` waits for the next key frame (it joined, or lost a picture).
  void awaitKey(uint64_t id);
  void leave(uint64_t id);
  // Before coding a picture at `nowNs`: whether it must be a key frame.
  bool keyDue(int64_t nowNs);
  // After coding it: a key frame (asked or not) serves everyone waiting.
  void coded(bool key, int64_t nowNs);
  // Whether the picture just coded goes to receiver `id`.
  bool forward(uint64_t id, bool key);
  bool waiting(uint64_t id);

 private:
  std::mutex mutex;
  std::unordered_set<uint64_t> waiters;
  int64_t lastKeyNs = std::numeric_limits<int64_t>::min() / 2;
};

}  // namespace kestrel::ndi
