// ReceiveThread: the thread that runs one object's receive steps (a
// receiver's capture, a sender's wait for metadata), from its start to its
// join, and the process's account of such threads: a thread whose owner was
// closed or destroyed on that very thread (inside a handler) ends by itself
// and is joined later, and every thread is stopped and joined at interpreter
// exit, before finalisation.
//
// Threads: every operation is called from Python with the interpreter lock
// held, and none of them waits for a receive thread while holding it. The
// thread itself takes the lock only to set up and drop its Python thread
// state and its references; the step takes it where it works on Python
// objects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class ReceiveThread {
 public:
  ReceiveThread() = default;
  // stop().
  ~ReceiveThread();
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  // Starts a thread that runs step() again and again until stop(); the
  // thread co-owns `owner` (what the step works on) until it ends, and drops
  // it, and the step, with the interpreter lock held. The step runs without
  // the interpreter lock and returns within about a second; should it throw,
  // the thread says so once ("<className>:: <threadName> stopped: <why>",
  // both literals) and ends as if stopped.
  // Does nothing when the thread runs already. The first start in the process registers the exit
  // hook (may throw the Python error of importing atexit). Throws
  // std::runtime_error ("thread constructor failed: ...") when no thread can
  // be started, and then stays stopped.
  void start(const char* className, const char* threadName, std::function<void()> step,
             std::shared_ptr<void> owner);

  // Ends the thread after the step in progress (up to about a second, then
  // the handlers) and waits for it with the interpreter lock given up. On the receive thread itself it only
  // tells the thread to end; joinEnded() joins it once it has. Does nothing when no thread runs.
  void stop();

  // Joins the threads that were stopped on themselves and have ended since,
  // so that their stacks go back. Gives the interpreter lock up for the joins.
  static void joinEnded();

 private:
  // Shared by the owner and the thread, so that a thread outliving its owner
  // still reads a live flag.
  struct Run {
    std::atomic<bool> receiving{true};
    // Set by the thread once it holds no Python state and only returns.
    std::atomic<bool> ended{false};
  };

  static void body(const char* className, const char* threadName, std::function<void()> step,
                   std::shared_ptr<void> owner, std::shared_ptr<Run> run);
  // The exit hook: stops every thread and joins it, orphans included.
  static void stopAll();

  std::thread thread;
  std::shared_ptr<Run> run;
};
