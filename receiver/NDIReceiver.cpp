#include "NDIReceiver.h"

#include <exception>
#include <iostream>
#include <utility>

#include "FrameReceiver.h"

namespace py = pybind11;

namespace {
constexpr uint32_t findTimeoutMs = 1000;
constexpr const char* receiverName = "Example NDI Receiver";
constexpr const char* hardwareAccelerationMetadata = "<ndi_hwaccel enabled=\"true\"/>";
}  // namespace

NDIReceiver::NDIReceiver() : state(std::make_shared<FrameReceiver>()) {
  ReceiveThread::joinEnded();
  if (!state->libraryUp()) return;
  NDIlib_find_create_t findSettings;
  findSettings.show_local_sources = true;
  findSettings.p_groups = nullptr;
  findSettings.p_extra_ips = nullptr;
  finder.reset(NDIlib_find_create_v2(&findSettings));
  if (!finder) return;
  state->makeFrames(780, 960, 4);
}

NDIReceiver::~NDIReceiver() {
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

void NDIReceiver::startReceive() { receiveThread.start(state); }

void NDIReceiver::stopReceive() { receiveThread.stop(); }

FrameArray NDIReceiver::getCurrentFrame() const { return state->currentFrame(); }

void NDIReceiver::addHandler(const std::string& name, const FrameHandler& handler) {
  state->handlers().add(name, handler);
}

void NDIReceiver::removeHandler(const std::string& name) { state->handlers().remove(name); }
