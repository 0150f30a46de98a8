#include "ReceiveThread.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ClassReport.h"

namespace py = pybind11;

namespace {

// A thread stopped on itself, to be joined once it has ended.
struct Orphan {
  std::thread thread;
  // Set by the thread once it holds no Python state and only returns.
  std::shared_ptr<const std::atomic<bool>> ended;
};

// The running threads and the orphans, for joinEnded and the exit hook.
// Never held while waiting for the interpreter lock or for a thread.
std::mutex threadsMutex;
std::set<ReceiveThread*> runningThreads;
std::vector<Orphan> orphans;
bool exitHookRegistered = false;

void joinAll(std::vector<std::thread>& threads) {
  if (threads.empty()) return;
  // An ending thread may still need the interpreter lock to drop its state.
  py::gil_scoped_release joinScope;
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace

ReceiveThread::~ReceiveThread() { stop(); }

void ReceiveThread::start(const char* className, const char* threadName, std::function<void()> step,
                          std::shared_ptr<void> owner) {
  if (thread.joinable()) return;
  bool hookMissing;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    hookMissing = !exitHookRegistered;
  }
  if (hookMissing) {
    // Importing may give the interpreter lock up, so two first starts may
    // both register; stopAll does no harm when called twice.
    py::module_::import("atexit").attr("register")(py::cpp_function(&ReceiveThread::stopAll));
    std::lock_guard<std::mutex> lock(threadsMutex);
    exitHookRegistered = true;
  }
  auto next = std::make_shared<Run>();
  try {
    thread =
        std::thread(&ReceiveThread::body, className, threadName, std::move(step), std::move(owner), next);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("thread constructor failed: ") + error.code().message());
  }
  run = std::move(next);
  std::lock_guard<std::mutex> lock(threadsMutex);
  runningThreads.insert(this);
}

void ReceiveThread::stop() {
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    runningThreads.erase(this);
    if (run) run->receiving.store(false);
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        // Joining here would wait for this very call; the thread ends after
        // its step.
        orphans.push_back({std::move(thread), std::shared_ptr<const std::atomic<bool>>(run, &run->ended)});
      } else {
        ending.push_back(std::move(thread));
      }
    }
  }
  run.reset();
  joinAll(ending);
}

void ReceiveThread::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (auto orphan = orphans.begin(); orphan != orphans.end();) {
      if (orphan->ended->load()) {
        ended.push_back(std::move(orphan->thread));
        orphan = orphans.erase(orphan);
      } else {
        ++orphan;
      }
    }
  }
  joinAll(ended);
}

void ReceiveThread::stopAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (Orphan& orphan : orphans) threads.push_back(std::move(orphan.thread));
    orphans.clear();
    for (ReceiveThread* owner : runningThreads) {
      owner->run->receiving.store(false);
      threads.push_back(std::move(owner->thread));
    }
    runningThreads.clear();
  }
  joinAll(threads);
}

void ReceiveThread::body(const char* className, const char* threadName, std::function<void()> step,
                         std::shared_ptr<void> owner, std::shared_ptr<Run> run) {
  {
    // One Python thread state for the thread's life, reused by every scope
    // of the capture step instead of being made and deleted in each.
    py::gil_scoped_acquire threadState;
    threadState.inc_ref();
  }
  try {
    while (run->receiving.load()) step();
  } catch (...) {
    classReport::currentException(className, (std::string(threadName) + " stopped").c_str());
  }
  {
    py::gil_scoped_acquire lastScope;
    lastScope.dec_ref();
    // The owner may be gone already; then this is the last reference, and
    // the arrays and handlers it holds are Python objects.
    step = nullptr;
    owner.reset();
  }
  run->ended.store(true);
}
