/*
 * Carries audio blocks from the threads that capture them to Python readers, through a bounded
 * deque under one mutex. copyOf packs a library frame into a block of its own, push appends the
 * block and wakes the readers, and read waits in slices for a block or the close. After close,
 * read gives None even when blocks are still queued.
 */
#include "AudioQueue.h"

#include <cstring>
#include <optional>
#include <utility>

#include "FrameTypes.h"
#include "InterpreterLock.h"
#include "SlicedWait.h"

namespace py = pybind11;

AudioQueue::Block AudioQueue::copyOf(const NDIlib_audio_frame_v2_t& audio, size_t strideBytes) {
  Block block;
  block.channels = audio.no_channels;
  block.samples = audio.no_samples;
  block.sampleRate = audio.sample_rate;
  block.timecode = audio.timecode;
  block.planes.resize(size_t(block.channels) * size_t(block.samples));
  // The stride counts bytes, so the source is stepped in bytes: with 480 samples and a stride of
  // 2048, channel 1 is read from byte 2048 and lands at float 480.
  const auto* src = reinterpret_cast<const uint8_t*>(audio.p_data);
  for (int channel = 0; channel < block.channels && block.samples > 0; ++channel)
    std::memcpy(block.planes.data() + size_t(channel) * size_t(block.samples),
                src + size_t(channel) * strideBytes, sizeof(float) * size_t(block.samples));
  return block;
}

void AudioQueue::push(Block block) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // The oldest goes when a reader falls this far behind.
    if (blocks.size() >= audioQueueLimit) {
      blocks.pop_front();
      audioBlocksDropped.fetch_add(1, std::memory_order_relaxed);
    }
    blocks.push_back(std::move(block));
  }
  // Every reader wakes, but one block serves one of them; the others find the deque empty again
  // and wait on.
  blockArrived.notify_all();
}

void AudioQueue::close() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    closed = true;
  }
  blockArrived.notify_all();
}

py::object AudioQueue::read(double timeoutSeconds) {
  // Stays set from here on, so blocks are also queued between two reads.
  audioWanted.store(true);
  // A negative timeout: no limit.
  const SlicedWait wait = timeoutSeconds < 0 ? SlicedWait::forever() : SlicedWait::within(timeoutSeconds);
  std::optional<Block> block;
  wait.run([&](const SlicedWait&) {
    bool closedNow = false;
    // The wait needs no Python: the capture step and other threads run meanwhile.
    withoutInterpreterLock([&] {
      std::unique_lock<std::mutex> lock(queueMutex);
      blockArrived.wait_until(lock, wait.nextSliceEnd(), [&] { return !blocks.empty() || closed; });
      closedNow = closed;
      if (!blocks.empty() && !closedNow) {
        block = std::move(blocks.front());
        blocks.pop_front();
      }
    });
    return block || closedNow;
  });
  if (!block) return py::none();
  AudioArray planes(std::vector<py::ssize_t>{block->channels, block->samples});
  if (!block->planes.empty())
    std::memcpy(planes.mutable_data(), block->planes.data(), sizeof(float) * block->planes.size());
  return py::make_tuple(planes, block->sampleRate, block->timecode);
}
