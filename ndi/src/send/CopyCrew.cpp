#include "CopyCrew.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "OutgoingFrames.h"
#include "ThreadStart.h"

namespace kestrel::ndi {

namespace {

constexpr size_t chunkBytes = size_t(256) << 10;
// How long a worker that finished a job looks for the next before it
// sleeps, and how long around a steady stream's next frame: frames find it
// awake; at 60 frames a second its spinning costs a few percent of a core.
constexpr auto spinFor = std::chrono::microseconds(200);

void pause() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

#if defined(__SSE2__)
// Stores that bypass the cache: the destination is read by another process,
// and skipping the read-for-ownership of cold lines saves a tenth to a fifth
// of a large copy.
void copyBytes_SSE2(uint8_t* dst, const uint8_t* src, size_t bytes) {
  const size_t head = std::min(bytes, size_t(-reinterpret_cast<uintptr_t>(dst) & 15));
  std::memcpy(dst, src, head);
  size_t i = head;
  for (; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  _mm_sfence();  // streamed stores are weakly ordered: make them visible before what follows
  std::memcpy(dst + i, src + i, bytes - i);
}
#endif

void copyChunk(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows) {
#if defined(__SSE2__)
  if (strideBytes == rowBytes) return copyBytes_SSE2(dst, src, rowBytes * rows);
  for (size_t r = 0; r < rows; ++r) copyBytes_SSE2(dst + r * rowBytes, src + r * strideBytes, rowBytes);
#else
  copyRows(dst, src, rowBytes, strideBytes, rows);
#endif
}

}  // namespace

CopyCrew::CopyCrew(size_t workers) : workerCount(workers) {}

CopyCrew::~CopyCrew() {
  finish();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping.store(true, std::memory_order_relaxed);
  }
  wake.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void CopyCrew::startWorkers() {
  started = true;
  for (size_t i = 0; i < workerCount; ++i) {
    std::thread worker = startThreadOrDoWithout("copy worker", "large pictures are copied by fewer threads",
                                                [this] { run(); });
    if (!worker.joinable()) break;
    workers.push_back(std::move(worker));
  }
}

void CopyCrew::takeChunks(const Job& j) {
  for (;;) {
    uint64_t now = claim.load(std::memory_order_relaxed);
    if (uint32_t(now >> 32) != j.id || (now & 0xffffffffu) >= j.chunks) return;
    if (!claim.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) continue;
    const size_t chunk = size_t(now & 0xffffffffu);
    const size_t row = chunk * j.rowsPerChunk;
    const size_t rows = std::min(j.rowsPerChunk, j.rows - row);
    copyChunk(j.dst + row * j.rowBytes, j.src + row * j.strideBytes, j.rowBytes, j.strideBytes, rows);
    // The last chunk's copier ends the job; the chain of increments makes
    // every chunk's stores visible to it.
    if (doneChunks.fetch_add(1, std::memory_order_acq_rel) + 1 == j.chunks) complete();
  }
}

void CopyCrew::complete() {
  Done end;
  {
    std::lock_guard<std::mutex> lock(mutex);
    end = std::exchange(done, Done{});
  }
  if (end.run) end.run(end.context);
  {
    std::lock_guard<std::mutex> lock(mutex);
    finishedId = job.id;
  }
  finished.notify_all();
}

bool CopyCrew::spinForJob(uint32_t seen, std::chrono::steady_clock::time_point until) {
  for (int i = 0; posted.load(std::memory_order_acquire) == seen; ++i) {
    if (stopping.load(std::memory_order_relaxed)) return true;
    if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
    pause();
  }
  return true;
}

void CopyCrew::run() {
  using Clock = std::chrono::steady_clock;
  uint32_t seen = 0;
  for (;;) {
    if (!spinForJob(seen, Clock::now() + spinFor)) {
      // A steady stream's next frame: awake just before it is due, so it
      // costs no wake-up either.
      const int64_t period = periodNs.load(std::memory_order_relaxed);
      const Clock::time_point due =
          Clock::time_point(std::chrono::nanoseconds(lastPostNs.load(std::memory_order_relaxed) + period));
      if (period > 0 && due - spinFor > Clock::now()) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!wake.wait_until(lock, due - spinFor,
                             [&] { return stopping.load(std::memory_order_relaxed) || job.id != seen; })) {
          lock.unlock();
          spinForJob(seen, due + spinFor);
        }
      }
    }
    Job current;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++sleepers;
      wake.wait(lock, [&] { return stopping.load(std::memory_order_relaxed) || job.id != seen; });
      --sleepers;
      if (stopping.load(std::memory_order_relaxed)) return;
      current = job;
    }
    seen = current.id;
    takeChunks(current);
  }
}

void CopyCrew::waitFinished(std::unique_lock<std::mutex>& lock) {
  finished.wait(lock, [&] { return finishedId == lastId; });
}

void CopyCrew::finish() {
  std::lock_guard<std::mutex> call(callMutex);
  std::unique_lock<std::mutex> lock(mutex);
  waitFinished(lock);
}

void CopyCrew::copyThen(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows,
                        Done end) {
  std::lock_guard<std::mutex> call(callMutex);
  std::unique_lock<std::mutex> lock(mutex);
  waitFinished(lock);  // the source of the job before may still be read
  if (rowBytes * rows < splitBytes) {
    lock.unlock();
    if (rowBytes > 0) copyRows(dst, src, rowBytes, strideBytes, rows);
    if (end.run) end.run(end.context);
    return;
  }
  if (!started) startWorkers();
  Job j;
  if (++lastId == 0) ++lastId;  // 0 is the workers' "none yet"
  j.id = lastId;
  j.dst = dst;
  j.src = src;
  j.rowBytes = rowBytes;
  j.strideBytes = strideBytes;
  j.rows = rows;
  j.rowsPerChunk = std::max<size_t>(1, chunkBytes / rowBytes);
  j.chunks = (rows + j.rowsPerChunk - 1) / j.rowsPerChunk;
  job = j;
  done = end;
  notePost();
  doneChunks.store(0, std::memory_order_relaxed);
  claim.store(uint64_t(j.id) << 32, std::memory_order_release);
  posted.store(j.id, std::memory_order_release);
  const bool anyAsleep = sleepers > 0;
  lock.unlock();
  if (anyAsleep) wake.notify_all();
  takeChunks(j);
}

void CopyCrew::notePost() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t gap = now - lastPostNs.exchange(now, std::memory_order_relaxed);
  const int64_t period = periodNs.load(std::memory_order_relaxed);
  // Frames back to back, or seldom: nothing to expect.
  const bool steady = gap > 1000000 && gap < 100000000;
  periodNs.store(!steady ? 0 : period == 0 ? gap : (gap + 7 * period) / 8, std::memory_order_relaxed);
}

void CopyCrew::copy(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows) {
  copyThen(dst, src, rowBytes, strideBytes, rows, {});
  finish();
}

}  // namespace kestrel::ndi
