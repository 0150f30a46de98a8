/*
 * Sleeps on destruction until one period after the previous due time, to pace the calls.
 */
#include "PaceOnReturn.h"

#include <thread>

namespace kestrel::ndi {

PaceOnReturn::~PaceOnReturn() {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mutex);
  // The first call, or one over two periods late, restarts the schedule instead of catching up.
  if (due == Clock::time_point{} || called > due + 2 * period) due = called;
  due += period;
  std::this_thread::sleep_until(due);
}

}  // namespace kestrel::ndi
