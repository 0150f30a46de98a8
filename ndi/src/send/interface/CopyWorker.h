// Copies a large picture with two threads: the caller and one worker take
// rows in chunks from a shared counter. The caller starts at once and never
// waits for a worker that has not begun; it waits only for a chunk the
// worker is already copying. A frame of the same-host path is announced
// only once it is whole, so halving the copy halves that part of the
// frame's latency.
//
// Thread rule: copy() may be called from any thread, one call at a time per
// CopyWorker (others wait); it blocks until the whole picture is copied.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestrel::ndi {

class CopyWorker {
 public:
  // Below this many bytes a picture is copied by the caller alone.
  static constexpr size_t splitBytes = size_t(2) << 20;

  CopyWorker() = default;
  // Joins the worker.
  ~CopyWorker();
  CopyWorker(const CopyWorker&) = delete;
  CopyWorker& operator=(const CopyWorker&) = delete;

  // `rows` rows of `rowBytes` bytes from `src`, `strideBytes` apart, to
  // `dst`, packed. Starts the worker on first use; without one (no thread
  // could be started) the caller copies alone.
  void copy(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows);

 private:
  struct Job {
    uint32_t id = 0;
    uint8_t* dst = nullptr;
    const uint8_t* src = nullptr;
    size_t rowBytes = 0, strideBytes = 0, rows = 0, rowsPerChunk = 0, chunks = 0;
  };
  void run();
  // Copies chunks until none is left; returns how many it copied.
  size_t takeChunks(const Job& job);

  std::mutex callMutex;  // one copy at a time
  std::mutex mutex;
  std::condition_variable wake;
  Job job;  // the newest, under `mutex`
  uint32_t lastId = 0;
  bool stopping = false;
  // The job's id in the high half, its next chunk in the low half: a worker
  // still holding an older job can claim nothing of a newer one.
  std::atomic<uint64_t> claim{0};
  std::atomic<size_t> doneChunks{0};
  std::thread worker;
  bool started = false;
};

}  // namespace kestrel::ndi
