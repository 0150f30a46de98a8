/*
 * Copies picture rows into packed memory, sharing a large copy between the calling thread and one
 * worker thread. The caller posts a job under a new id, then both threads claim chunks of rows
 * from one atomic counter until none are left, and the caller returns once the finished chunks add
 * up to the whole. Copies below `splitBytes` stay on the calling thread. Split copies are
 * serialized by `callMutex`, so one job is active at a time.
 */
#include "CopyWorker.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "OutgoingFrames.h"
#include "ThreadStart.h"

namespace kestrel::ndi {

namespace {

constexpr size_t chunkBytes = size_t(256) << 10;

#if defined(__SSE2__)
// Stores that bypass the cache: the destination is read by another process,
// and skipping the read-for-ownership of cold lines saves a tenth to a fifth
// of a large copy.
void copyBytes_SSE2(uint8_t* dst, const uint8_t* src, size_t bytes) {
  // Streamed stores need a 16-byte aligned destination, so the bytes before the next boundary are
  // copied first: an address ending in 3 gives 13, an aligned one 0.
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

CopyWorker::~CopyWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (worker.joinable()) worker.join();
}

size_t CopyWorker::takeChunks(const Job& j) {
  size_t copied = 0;
  for (;;) {
    // The job id sits in the high 32 bits and the next chunk in the low 32. Because both are
    // checked and advanced in one exchange, a worker waking late with an old job cannot take a
    // chunk of the newer one.
    uint64_t now = claim.load(std::memory_order_relaxed);
    if (uint32_t(now >> 32) != j.id || (now & 0xffffffffu) >= j.chunks) return copied;
    if (!claim.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) continue;
    const size_t chunk = size_t(now & 0xffffffffu);
    const size_t row = chunk * j.rowsPerChunk;
    const size_t rows = std::min(j.rowsPerChunk, j.rows - row);
    copyChunk(j.dst + row * j.rowBytes, j.src + row * j.strideBytes, j.rowBytes, j.strideBytes, rows);
    ++copied;
    // Pairs with the acquire load in `copy`: once the count is reached, the copied rows are
    // visible to the caller.
    doneChunks.fetch_add(1, std::memory_order_release);
  }
}

void CopyWorker::run() {
  uint32_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || job.id != seen; });
    if (stopping) return;
    seen = job.id;
    const Job current = job;
    lock.unlock();
    takeChunks(current);
    lock.lock();
  }
}

void CopyWorker::copy(uint8_t* dst, const uint8_t* src, size_t rowBytes, size_t strideBytes, size_t rows) {
  if (rowBytes == 0 || rows == 0) return;
  if (rowBytes * rows < splitBytes) {
    copyRows(dst, src, rowBytes, strideBytes, rows);
    return;
  }
  std::lock_guard<std::mutex> call(callMutex);
  if (!started) {
    started = true;
    worker =
        startThreadOrDoWithout("copy worker", "large pictures are copied by one thread", [this] { run(); });
  }
  Job j;
  if (++lastId == 0) ++lastId;  // 0 is the worker's "none yet"
  j.id = lastId;
  j.dst = dst;
  j.src = src;
  j.rowBytes = rowBytes;
  j.strideBytes = strideBytes;
  j.rows = rows;
  // Rows of 7680 bytes give 34 per chunk, so 1080 rows make 32 chunks, the last with 26 rows. A
  // row longer than a chunk still gets a chunk of its own.
  j.rowsPerChunk = std::max<size_t>(1, chunkBytes / rowBytes);
  j.chunks = (rows + j.rowsPerChunk - 1) / j.rowsPerChunk;
  doneChunks.store(0, std::memory_order_relaxed);
  // Must come before the job is posted: a worker finding the old id here would mark the job as
  // seen and sleep through it.
  claim.store(uint64_t(j.id) << 32, std::memory_order_release);
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = j;
    }
    wake.notify_one();
  }
  // The caller takes chunks too, so the copy completes even without a worker thread.
  takeChunks(j);
  // Only chunks the worker has claimed are left; each is a few tens of microseconds.
  while (doneChunks.load(std::memory_order_acquire) < j.chunks) std::this_thread::yield();
}

}  // namespace kestrel::ndi
