// Copies a large picture with the caller and a few persistent workers, all
// taking rows in chunks from one shared counter. The caller starts at once
// and never waits on a chunk someone else holds: once no chunk is left it
// returns, and whoever finishes the last chunk runs the job's `done` (the
// same-host path announces the frame there, once it is whole). A worker that
// finished a job spins briefly for the next before it sleeps, and wakes by
// itself just before a steady stream's next frame is due, so neither frames
// sent back to back nor a steady stream cost it a wake-up; the caller never
// waits for a worker that has not begun.
//
// Thread rule: copyThen(), copy() and finish() may be called from any
// thread, one call at a time (others wait); `done` runs on the caller's
// thread or a worker's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::ndi {

class CopyCrew {
 public:
  // Below this many bytes a picture is copied by the caller alone.
  static constexpr size_t splitBytes = size_t(2) << 20;
  // What ends a job: `run(context)`, unless run is null. No allocation.
  struct Done {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
  };

  // `workers` beside the caller, started on first use.
  explicit CopyCrew(size_t workers = 3);
  // Finishes the job in hand and joins the workers.
  ~CopyCrew();
  CopyCrew(const CopyCrew&) = delete;
  CopyCrew& operator=(const CopyCrew&) = delete;

  // `rows` rows of `rowBytes` bytes from `src`, `strideBytes` apart, to
  // `dst`, packed; returns once the caller's share is copied. `src` is read
  // until `done` has run, which the next call and finish() wait for. Without
  // workers (none could be started) the caller copies alone.
  void copyThen(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows,
                Done done);
  // The same, returning once the whole picture is copied.
  void copy(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows);
  // Waits until the job in hand, its `done` included, is over.
  void finish();

 private:
  struct Job {
    uint32_t id = 0;
    uint8_t* dst = nullptr;
    const uint8_t* src = nullptr;
    size_t rowBytes = 0, strideBytes = 0, rows = 0, rowsPerChunk = 0, chunks = 0;
  };
  void run();
  void startWorkers();
  // Copies chunks of `job` until none is left to claim.
  void takeChunks(const Job& job);
  void complete();
  void waitFinished(std::unique_lock<std::mutex>& lock);
  // Looks for a job newer than `seen` until `until`; false if none came.
  bool spinForJob(uint32_t seen, std::chrono::steady_clock::time_point until);
  // The caller, as it posts a job: when, and the average gap of a steady stream.
  void notePost();

  const size_t workerCount;
  std::mutex callMutex;  // one call at a time
  std::mutex mutex;
  std::condition_variable wake;      // workers, for a job
  std::condition_variable finished;  // callers, for the end of one
  Job job;                           // the newest, under `mutex`
  Done done;                         // its end, under `mutex`
  uint32_t lastId = 0;
  uint32_t finishedId = 0;  // under `mutex`
  int sleepers = 0;         // workers waiting on `wake`, under `mutex`
  std::atomic<uint32_t> posted{0};
  std::atomic<bool> stopping{false};
  // The job's id in the high half, its next chunk in the low half: a worker
  // still holding an older job can claim nothing of a newer one.
  std::atomic<uint64_t> claim{0};
  std::atomic<size_t> doneChunks{0};
  std::atomic<int64_t> lastPostNs{0};  // steady clock
  std::atomic<int64_t> periodNs{0};    // 0: no steady stream
  std::vector<std::thread> workers;
  bool started = false;
};

}  // namespace kestrel::ndi
