// AudioQueue: the audio frames kept for readAudio, from its first call on —
// a copy of each frame the capture step takes, the oldest dropped when a
// reader falls audioQueueLimit frames behind — and the wait of its readers.
//
// Threads: push() and close() run on any thread, take only the queue's mutex
// and neither need nor take the interpreter lock; read() runs on a Python
// thread with the lock and gives it up while it waits.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "NDIlib.h"

class AudioQueue {
 public:
  // One audio frame's samples, one plane a channel.
  struct Block {
    std::vector<float> planes;
    int channels = 0;
    int samples = 0;
    int sampleRate = 0;
    int64_t timecode = 0;
  };
  static constexpr size_t audioQueueLimit = 200;

  // Whether a reader asked: the capture step queues nothing before.
  bool wanted() const { return audioWanted.load(); }
  // A copy of the frame's planes, `strideBytes` apart in the frame. Any
  // thread, without the interpreter lock.
  static Block copyOf(const NDIlib_audio_frame_v2_t& audio, size_t strideBytes);
  // Queues the block and wakes the readers. Any thread, without the
  // interpreter lock.
  void push(Block block);
  // The next block, as (samples float32 (channels, samples), sample rate,
  // timecode); None when none comes within the timeout (seconds; negative:
  // no limit) or once closed. Waits without the interpreter lock in slices,
  // handling signals between them. Python thread; throws error_already_set
  // (KeyboardInterrupt).
  pybind11::object read(double timeoutSeconds);
  // Wakes every reader to see that the receiver closed. Any thread.
  void close();

 private:
  std::mutex queueMutex;
  std::condition_variable blockArrived;
  std::deque<Block> blocks;  // under queueMutex
  bool closed = false;       // under queueMutex
  std::atomic<bool> audioWanted{false};
  std::atomic<uint64_t> audioBlocksDropped{0};
};
