#include "BandWorkers.h"

#include <algorithm>

namespace kestrel::codec {

BandWorkers::BandWorkers(int threads) {
  try {
    for (int w = 1; w < threads; ++w) team.emplace_back([this, w] { work(w); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& thread : team) thread.join();
    throw;
  }
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (auto& thread : team) thread.join();
}

int BandWorkers::defaultThreads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

void BandWorkers::takeBands(int worker, std::unique_lock<std::mutex>& lock) {
  ++busy;
  while (next < count) {
    const int band = next++;
    lock.unlock();
    (*job)(band, worker);
    lock.lock();
  }
  if (--busy == 0) finished.notify_all();
}

void BandWorkers::run(int bandCount, const Job& bandJob) {
  if (bandCount <= 0) return;
  std::unique_lock<std::mutex> lock(mutex);
  job = &bandJob;
  count = bandCount;
  next = 0;
  ++generation;
  if (!team.empty() && bandCount > 1) wake.notify_all();
  takeBands(0, lock);
  finished.wait(lock, [this] { return busy == 0 && next >= count; });
  job = nullptr;
  count = 0;
}

void BandWorkers::work(int worker) {
  std::unique_lock<std::mutex> lock(mutex);
  unsigned seen = generation;
  for (;;) {
    wake.wait(lock, [&] { return stopping || generation != seen; });
    if (stopping) return;
    seen = generation;
    if (job) takeBands(worker, lock);
  }
}

}  // namespace kestrel::codec
