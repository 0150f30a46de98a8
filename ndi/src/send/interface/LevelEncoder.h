// The compression of one video level (full size, or preview) on a thread of
// its own, never the caller's: the caller hands over a copy of the picture
// and returns; the worker codes it, at the quality that fits the level's
// links (RateControl, to the target its connections measure), and hands
// the message to every receiver at the level. At most one picture waits:
// a level that cannot keep up drops its own frames (the caller is told not
// to copy one for it), so the caller's pace, raw receivers and the other
// level never wait for it. Its budget: a preview codes on two threads and
// spends at most 80% of the time coding; a full level, its encoder's
// threads, and all the time the source's rate leaves.
//
// Thread rule: thread-safe; give() and wantsPicture() never block on coding.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FramePool.h"
#include "OutgoingFrames.h"
#include "VideoLevels.h"

namespace kestrel::codec {
class VideoEncoder;
}

namespace kestrel::ndi {

class LevelEncoder {
 public:
  // A checked picture whose rows (and text) lie packed in `pixels`, which it holds.
  struct Picture {
    FrameRef pixels;
    OutgoingFrames::Video video;
  };
  // The coded bytes per frame the level's links carry at `framesPerSecond`
  // (0: no limit); `quality` is the level's now and `uncoded` its count of
  // pictures that could not be coded, for the links' figures.
  using Target = std::function<size_t(double framesPerSecond, int quality, uint64_t uncoded)>;
  using Deliver = std::function<void(const FrameRef& message)>;

  struct Figures {
    int quality = 0;
    uint64_t coded = 0;
    uint64_t dropped = 0;  // pictures the level had no time for
    uint64_t uncoded = 0;  // pictures it could not code: no encoder could be made, no memory
    size_t lastBytes = 0;
  };

  // Starts the worker. Throws std::system_error when it cannot. A picture
  // that cannot be coded is counted (Figures::uncoded) and its reason said
  // once per level in the process; the next picture tries again.
  LevelEncoder(VideoLevel level, FramePool& pool, Target target, Deliver deliver);
  // Joins the worker.
  ~LevelEncoder();
  LevelEncoder(const LevelEncoder&) = delete;
  LevelEncoder& operator=(const LevelEncoder&) = delete;

  // Whether a picture given now would be coded next; false counts a dropped frame.
  bool wantsPicture();
  void give(std::shared_ptr<const Picture> picture);

  Figures figures();

 private:
  void run();
  void code(const Picture& picture);

  const VideoLevel level;
  FramePool& pool;
  const Target target;
  const Deliver deliver;
  std::unique_ptr<codec::VideoEncoder> encoder;  // the worker's
  std::vector<uint8_t> payload;                  // the worker's

  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<const Picture> waiting;
  bool stopping = false;
  int64_t restUntilNs = 0;  // the budget: no picture is taken before this
  Figures counted;
  std::thread worker;
};

}  // namespace kestrel::ndi
