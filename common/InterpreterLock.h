// Giving the interpreter lock up in small visible scopes. The lock is taken
// back in plain code, not in a destructor: on a daemon thread at interpreter
// exit, taking it back ends the thread by a forced unwind, which must not
// begin in a noexcept frame.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>

// Runs `work` with the interpreter lock given up; the caller holds it.
template <typename Work>
void withoutInterpreterLock(Work&& work) {
  PyThreadState* waitingThread = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    PyEval_RestoreThread(waitingThread);
    throw;
  }
  PyEval_RestoreThread(waitingThread);
}

// Locks `mutex` for a caller that holds the interpreter lock, and holds it
// again on return. Never waits for the mutex with the interpreter lock held:
// the mutex's holder may be waiting for the interpreter lock.
template <typename Mutex>
std::unique_lock<Mutex> lockHoldingInterpreter(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) withoutInterpreterLock([&] { lock.lock(); });
  return lock;
}
