// A fixed team of threads that runs one job over the bands of a picture:
// the calling thread works too, so a team of one has no thread at all.
// Jobs must not throw; each records its own failure. run() blocks until
// every band is done; one run at a time (the owner serialises calls).
// Never touches Python.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::codec {

class BandWorkers {
 public:
  using Job = std::function<void(int band, int worker)>;

  // `threads` >= 1 counts the caller. Throws std::system_error when a thread cannot start.
  explicit BandWorkers(int threads);
  // Joins the threads.
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  int threads() const { return int(team.size()) + 1; }

  // Calls job(band, worker) once for each band in [0, count), worker in
  // [0, threads()) naming the thread (the caller is 0), so per-thread state
  // such as a codec handle can be indexed by it.
  void run(int count, const Job& job);

  // Threads for a picture codec: the processor's count, at most 4.
  static int defaultThreads();

 private:
  void work(int worker);
  void takeBands(int worker, std::unique_lock<std::mutex>& lock);

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  const Job* job = nullptr;
  int count = 0;
  int next = 0;
  int busy = 0;
  unsigned generation = 0;
  bool stopping = false;
  std::vector<std::thread> team;
};

}  // namespace kestrel::codec
