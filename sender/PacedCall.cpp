/*
 * Runs one blocking call at a time on a worker thread; the running flag, guarded by the mutex,
 * tells waiters when it has returned.
 */
#include "PacedCall.h"

#include <chrono>
#include <utility>

void PacedCall::start(std::function<void()> call) {
  finish();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set before the thread exists, so a waitFor right after start cannot return early.
    running = true;
  }
  try {
    worker = std::thread([this, call = std::move(call)] {
      call();
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      returned.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    throw;
  }
}

bool PacedCall::waitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  return returned.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !running; });
}

void PacedCall::finish() {
  if (worker.joinable()) worker.join();
}
