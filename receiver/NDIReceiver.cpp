#include "NDIReceiver.h"

#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "FrameReceiver.h"

namespace py = pybind11;

namespace {
constexpr uint32_t findTimeoutMs = 1000;
constexpr const char* receiverName = "Example NDI Receiver";
constexpr const char* hardwareAccelerationMetadata = "<ndi_hwaccel enabled=\"true\"/>";

// A receive thread whose receiver was destroyed on that very thread. Once
// `state` has expired the thread has let go of every Python object and is
// about to end.
struct OrphanThread {
  std::thread thread;
  std::weak_ptr<FrameReceiver> state;
};

// The receivers alive in the process, and the orphaned receive threads, for
// stopEveryReceiver. Never held while waiting for the interpreter lock.
std::mutex receiversMutex;
std::set<NDIReceiver*> liveReceivers;
std::vector<OrphanThread> orphanThreads;
bool exitHookRegistered = false;

// Joins the orphaned threads that have ended their work, so that their stacks
// go back instead of piling up until interpreter exit. Needs the interpreter
// lock, which it gives up for the joins: an ending thread may still need it.
void joinEndedOrphans() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(receiversMutex);
    for (auto orphan = orphanThreads.begin(); orphan != orphanThreads.end();) {
      if (orphan->state.expired()) {
        ended.push_back(std::move(orphan->thread));
        orphan = orphanThreads.erase(orphan);
      } else {
        ++orphan;
      }
    }
  }
  if (ended.empty()) return;
  py::gil_scoped_release joinScope;
  for (std::thread& thread : ended) thread.join();
}
}  // namespace

NDIReceiver::NDIReceiver() : state(std::make_shared<FrameReceiver>()) {
  joinEndedOrphans();
  if (!state->libraryUp()) return;
  NDIlib_find_create_t findSettings;
  findSettings.show_local_sources = true;
  findSettings.p_groups = nullptr;
  findSettings.p_extra_ips = nullptr;
  finder.reset(NDIlib_find_create_v2(&findSettings));
  if (!finder) return;
  state->makeFrames(780, 960, 4);

  bool hookMissing;
  {
    std::lock_guard<std::mutex> lock(receiversMutex);
    hookMissing = !exitHookRegistered;
  }
  if (hookMissing) {
    // Importing may give the interpreter lock up, so two first receivers may
    // both register; stopEveryReceiver does no harm when called twice.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopEveryReceiver));
  }
  std::lock_guard<std::mutex> lock(receiversMutex);
  exitHookRegistered = true;
  liveReceivers.insert(this);
}

NDIReceiver::~NDIReceiver() {
  {
    std::lock_guard<std::mutex> lock(receiversMutex);
    liveReceivers.erase(this);
  }
  stopReceive();
  finder.reset();
  // `state` goes last, with the interpreter lock held, as pybind11 destroys
  // the receiver under it; a receive thread still finishing its step keeps it.
}

std::vector<std::string> NDIReceiver::getSourceList() {
  if (!finder) return {};
  for (;;) {
    std::vector<SourceRecord> visible;
    // A pass waits up to 1000 ms: other Python threads and the handlers run
    // meanwhile. The lock is taken back in plain code, not in a destructor: on
    // a daemon thread at interpreter exit taking it back ends the thread by a
    // forced unwind, which must not pass through a noexcept frame.
    std::exception_ptr failure;
    PyThreadState* waitingThread = PyEval_SaveThread();
    try {
      std::lock_guard<std::mutex> lock(finderMutex);
      NDIlib_find_wait_for_sources(finder.get(), findTimeoutMs);
      uint32_t count = 0;
      const NDIlib_source_t* records = NDIlib_find_get_current_sources(finder.get(), &count);
      visible.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        visible.push_back({records[i].p_ndi_name ? records[i].p_ndi_name : "",
                           records[i].p_url_address ? records[i].p_url_address : ""});
      }
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(waitingThread);
    if (failure) std::rethrow_exception(failure);
    if (!visible.empty()) {
      sources = std::move(visible);
      break;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const SourceRecord& record : sources) names.push_back(record.name);
  return names;
}

bool NDIReceiver::setSource(const std::string& name) {
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].name != name) continue;
    sourceIndex = static_cast<int32_t>(i);
    if (!createNDIReceive()) return false;
    startReceive();
    return true;
  }
  return false;
}

bool NDIReceiver::createNDIReceive() {
  if (sources.empty()) {
    std::cerr << "NDIReceiver:: sources is empty" << std::endl;
    return false;
  }
  const SourceRecord& record = sources.at(static_cast<size_t>(sourceIndex));
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = record.name.c_str();
  settings.source_to_connect_to.p_url_address = record.url.c_str();
  settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
  settings.bandwidth = NDIlib_recv_bandwidth_highest;
  settings.allow_video_fields = true;
  settings.p_ndi_recv_name = receiverName;
  NDIlib_recv_instance_t connection = NDIlib_recv_create_v3(&settings);
  if (connection == nullptr) return false;

  NDIlib_tally_t tally;
  tally.on_program = true;
  tally.on_preview = true;
  NDIlib_recv_set_tally(connection, &tally);
  NDIlib_metadata_frame_t metadata;
  metadata.length = 0;
  metadata.timecode = NDIlib_send_timecode_synthesize;
  metadata.p_data = const_cast<char*>(hardwareAccelerationMetadata);
  NDIlib_recv_send_metadata(connection, &metadata);

  state->useConnection(connection);
  return true;
}

void NDIReceiver::startReceive() {
  if (state->receiving.load()) return;
  state->receiving.store(true);
  try {
    receiveThread = std::thread(&FrameReceiver::threadBody, state);
  } catch (const std::system_error& error) {
    state->receiving.store(false);
    throw std::runtime_error(std::string("thread constructor failed: ") + error.code().message());
  }
}

void NDIReceiver::stopReceive() {
  state->receiving.store(false);
  if (!receiveThread.joinable()) return;
  if (receiveThread.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside a handler or a collection on the receive thread:
    // joining would wait for this very call. The thread ends after the step.
    std::lock_guard<std::mutex> lock(receiversMutex);
    orphanThreads.push_back({std::move(receiveThread), state});
    return;
  }
  // The receive thread may be waiting for the interpreter lock to call a
  // handler; give the lock up while waiting for it to end.
  py::gil_scoped_release joinScope;
  receiveThread.join();
}

void NDIReceiver::stopEveryReceiver() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(receiversMutex);
    for (OrphanThread& orphan : orphanThreads) threads.push_back(std::move(orphan.thread));
    orphanThreads.clear();
    for (NDIReceiver* receiver : liveReceivers) {
      receiver->state->receiving.store(false);
      if (receiver->receiveThread.joinable()) threads.push_back(std::move(receiver->receiveThread));
    }
  }
  // The threads may be waiting for the interpreter lock to finish a step.
  py::gil_scoped_release joinScope;
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

FrameArray NDIReceiver::getCurrentFrame() const { return state->currentFrame(); }

void NDIReceiver::addHandler(const std::string& name, const FrameHandler& handler) {
  state->handlers().add(name, handler);
}

void NDIReceiver::removeHandler(const std::string& name) { state->handlers().remove(name); }
