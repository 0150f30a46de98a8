// PacedCall: the library's video send of a clocked sender at a slow frame
// rate, which holds its caller until the frame's turn (seconds at a frame
// every few seconds), made on a thread of its own so that the Python caller
// can wait for it in slices, without the interpreter lock, and handle
// signals between them: Ctrl-C ends the caller's wait at once while the
// call finishes on its thread. The call holds what it needs (the send
// instance's Use), so no replacement or shutdown pulls the instance from
// under it.
//
// Thread rule: start, waitFor and finish are called by one thread at a time
// (the sender's video operations, under its operation mutex), never with
// the interpreter lock held; the call itself touches no Python object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class PacedCall {
 public:
  PacedCall() = default;
  // Joins a call still running.
  ~PacedCall() { finish(); }
  PacedCall(const PacedCall&) = delete;
  PacedCall& operator=(const PacedCall&) = delete;

  // Joins the previous call, then runs `call` on a new thread. Throws
  // std::system_error when no thread can start (`call` is not run).
  void start(std::function<void()> call);
  // Waits up to `timeoutMs` for the call to return; true once it has (or
  // when none was started).
  bool waitFor(uint32_t timeoutMs);
  // Waits for the call, however long it takes, and joins its thread.
  void finish();
  // Whether a call was started and not yet joined.
  bool pending() const { return worker.joinable(); }

 private:
  std::mutex mutex;
  std::condition_variable returned;
  bool running = false;  // under `mutex`
  std::thread worker;
};
