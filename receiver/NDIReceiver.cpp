#include "NDIReceiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "InterpreterLock.h"
#include "SlicedWait.h"

namespace py = pybind11;

namespace {
constexpr uint32_t findTimeoutMs = 1000;
constexpr const char* receiverName = "Example NDI Receiver";
constexpr const char* hardwareAccelerationMetadata = "<ndi_hwaccel enabled=\"true\"/>";

// A receiver's frame (rows x columns x 3 or 4, red or blue first) as the
// synced form gives one: rows x columns x 4, red first when `redFirstOut`,
// a missing alpha opaque.
FrameArray syncedCopyOf(const FrameArray& frame, bool redFirstIn, bool redFirstOut) {
  const auto pixels = frame.unchecked<3>();
  const py::ssize_t rows = pixels.shape(0), columns = pixels.shape(1), channels = pixels.shape(2);
  FrameArray out(std::vector<py::ssize_t>{rows, columns, 4});
  uint8_t* dst = out.mutable_data();
  const py::ssize_t outer = redFirstIn == redFirstOut ? 0 : 2;  // channel 0 comes from here
  for (py::ssize_t y = 0; y < rows; ++y)
    for (py::ssize_t x = 0; x < columns; ++x, dst += 4) {
      dst[0] = pixels(y, x, outer);
      dst[1] = pixels(y, x, 1);
      dst[2] = pixels(y, x, 2 - outer);
      dst[3] = channels == 4 ? pixels(y, x, 3) : 255;
    }
  return out;
}
}  // namespace

NDIReceiver::NDIReceiver() : state(std::make_shared<FrameReceiver>()) {
  ReceiveThread::joinEnded();
  if (!state->libraryUp()) return;
  finder = makeFinder("");
  if (!finder) return;
  state->makeFrames(FrameReceiver::initialRows, FrameReceiver::initialColumns,
                    FrameReceiver::initialChannels);
}

std::shared_ptr<NDIReceiver::Finder> NDIReceiver::makeFinder(const std::string& groups) {
  NDIlib_find_create_t findSettings;
  findSettings.show_local_sources = true;
  findSettings.p_groups = groups.empty() ? nullptr : groups.c_str();
  findSettings.p_extra_ips = nullptr;
  NDIlib_find_instance_t handle = NDIlib_find_create_v2(&findSettings);
  if (handle == nullptr) return nullptr;
  auto made = std::make_shared<Finder>();
  made->handle = handle;
  made->libraryUse = state->libraryShare();
  return made;
}

void NDIReceiver::setGroups(const std::string& groups) {
  if (isClosed || !state->libraryUp()) return;
  std::shared_ptr<Finder> made;
  // Creating a finder may resolve hosts and open sockets.
  withoutInterpreterLock([&] { made = makeFinder(groups); });
  if (isClosed || !made) return;
  // A call waiting on the old finder in another thread keeps it to its next slice.
  std::shared_ptr<Finder> old = std::move(finder);
  finder = std::move(made);
  withoutInterpreterLock([&] { old.reset(); });
}

NDIReceiver::~NDIReceiver() { closeNow(false); }

void NDIReceiver::close() { closeNow(true); }

void NDIReceiver::closeNow(bool stopWalk) {
  if (isClosed) return;
  isClosed = true;
  if (stopWalk) {
    state->stopHandlers();
  } else {
    state->endReceiving();
  }
  stopReceive();
  state->wakeReaders();
  synced.close();
  // A call waiting on the finder in another thread keeps it to its next slice.
  finder.reset();
  withoutInterpreterLock([&] { state->shutdown(); });
  // The handlers' callables are dropped here, under the interpreter lock:
  // the cycle of an object that registered its own method ends.
  state->clearHandlers();
  ReceiveThread::joinEnded();
}

std::vector<NDIReceiver::SourceRecord> NDIReceiver::currentSources(Finder& from) {
  // Callers come here without the interpreter lock, so two Python threads can read the same finder
  // at once. The mutex is held until the records are copied, because the next read may invalidate
  // them.
  std::lock_guard<std::mutex> lock(from.listMutex);
  uint32_t count = 0;
  const NDIlib_source_t* records = NDIlib_find_get_current_sources(from.handle, &count);
  std::vector<SourceRecord> visible;
  visible.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    visible.push_back({records[i].p_ndi_name ? records[i].p_ndi_name : "",
                       records[i].p_url_address ? records[i].p_url_address : ""});
  }
  return visible;
}

// Call with the interpreter lock held, as it replaces the list setSource searches. An empty list
// replaces it too: after a findSources that timed out with nothing visible, setSource finds no
// name.
std::vector<std::string> NDIReceiver::cacheSources(std::vector<SourceRecord>&& visible) {
  sources = std::move(visible);
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const SourceRecord& record : sources) names.push_back(record.name);
  return names;
}

std::vector<std::string> NDIReceiver::getSourceList() {
  std::vector<std::string> names;
  SlicedWait::forever().run([&](const SlicedWait&) {
    // Held through the pass: a close() in another thread meanwhile destroys
    // the finder once this pass is done with it.
    const std::shared_ptr<Finder> using_ = finder;
    if (!using_) return true;
    std::vector<SourceRecord> visible;
    // A pass waits up to 1000 ms: other Python threads and the handlers run
    // meanwhile.
    withoutInterpreterLock([&] {
      NDIlib_find_wait_for_sources(using_->handle, findTimeoutMs);
      visible = currentSources(*using_);
    });
    if (isClosed) return true;
    if (visible.empty()) return false;
    names = cacheSources(std::move(visible));
    return true;
  });
  return names;
}

std::vector<std::string> NDIReceiver::findSources(double timeoutSeconds) {
  std::vector<std::string> names;
  bool first = true;
  const bool found = SlicedWait::within(timeoutSeconds).run([&](const SlicedWait& wait) {
    const std::shared_ptr<Finder> using_ = finder;
    if (!using_) return true;
    std::vector<SourceRecord> visible;
    withoutInterpreterLock([&] {
      if (!first) NDIlib_find_wait_for_sources(using_->handle, wait.nextSliceMs());
      visible = currentSources(*using_);
    });
    first = false;
    if (isClosed) return true;
    if (visible.empty()) return false;
    names = cacheSources(std::move(visible));
    return true;
  });
  // None came in time: none is cached either.
  if (!found) names = cacheSources({});
  return names;
}

bool NDIReceiver::setSource(const std::string& name) {
  if (isClosed) return false;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].name != name) continue;
    const SourceRecord record = sources[i];
    if (!createNDIReceive(record)) return false;
    // A frame of the old source is either in front now or never delivered.
    const std::optional<FrameInfo> before = state->currentInfo();
    sequenceBeforeSource = before ? before->sequence : 0;
    synced.retarget(record.name, record.url, state->libraryShare());
    connectedName = name;
    connectedRecord = record;
    startReceive();
    return true;
  }
  return false;
}

std::optional<FrameArray> NDIReceiver::captureSynced() {
  std::optional<FrameArray> frame = synced.video(syncedOrder);
  if (frame || isClosed || !state) return frame;
  const std::optional<FrameInfo> info = state->currentInfo();
  if (!info || info->sequence <= sequenceBeforeSource || info->width <= 0 || info->height <= 0)
    return std::nullopt;
  return syncedCopyOf(state->currentFrame(), info->redFirst, syncedOrder == ChannelOrder::redFirst);
}

bool NDIReceiver::createNDIReceive(const SourceRecord& record) {
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = record.name.c_str();
  settings.source_to_connect_to.p_url_address = record.url.c_str();
  settings.color_format =
      nativeChoice ? NDIlib_recv_color_format_fastest : NDIlib_recv_color_format_BGRX_BGRA;
  settings.bandwidth = bandwidthChoice;
  settings.allow_video_fields = true;
  settings.p_ndi_recv_name = receiverName;
  NDIlib_recv_instance_t connection = NDIlib_recv_create_v3(&settings);
  if (connection == nullptr) return false;

  NDIlib_tally_t tally;
  tally.on_program = true;
  tally.on_preview = true;
  NDIlib_recv_set_tally(connection, tallyChoice ? &*tallyChoice : &tally);
  NDIlib_metadata_frame_t metadata;
  metadata.length = 0;
  metadata.timecode = NDIlib_send_timecode_synthesize;
  metadata.p_data = const_cast<char*>(hardwareAccelerationMetadata);
  NDIlib_recv_send_metadata(connection, &metadata);

  state->useConnection(connection);
  return true;
}

void NDIReceiver::startReceive() {
  FrameReceiver* frames = state.get();
  receiveThread.start("NDIReceiver", "receive thread", [frames] { frames->receive(); }, state);
}

void NDIReceiver::stopReceive() { receiveThread.stop(); }

FrameArray NDIReceiver::getCurrentFrame() const { return state->currentFrame(); }

py::object NDIReceiver::read(double timeoutSeconds, const py::object& out) {
  // Held through the wait: a close() meanwhile leaves this call a live state.
  const std::shared_ptr<FrameReceiver> reading = state;
  return reading->read(timeoutSeconds, out);
}

py::object NDIReceiver::readAudio(double timeoutSeconds) {
  const std::shared_ptr<FrameReceiver> reading = state;
  return reading->readAudio(timeoutSeconds);
}

py::object NDIReceiver::readAsync(double timeoutSeconds, const py::object& out) {
  return state->readAsync(timeoutSeconds, out);
}

void NDIReceiver::setBandwidth(NDIlib_recv_bandwidth_e bandwidth) {
  if (bandwidth == bandwidthChoice) return;
  bandwidthChoice = bandwidth;
  if (isClosed || !connectedRecord) return;
  // The library takes the bandwidth only when a connection is made; the
  // capture step takes the new one up between two steps.
  createNDIReceive(*connectedRecord);
}

void NDIReceiver::setNativeFormat(bool on) {
  if (on == nativeChoice) return;
  nativeChoice = on;
  state->setNativeFormat(on);
  if (isClosed || !connectedRecord) return;
  createNDIReceive(*connectedRecord);
}

ReceiveStats NDIReceiver::getStats() {
  ReceiveStats stats;
  // The library is asked under the connections' mutex, which the receive
  // thread holds while it replaces a connection.
  const std::shared_ptr<Finder> listing = finder;
  withoutInterpreterLock([&] {
    stats = state->stats();
    // A source no longer listed is gone, not unreachable.
    if (stats.secondsUnconnected < unreachableAfterSeconds || !listing || !connectedName) return;
    for (const SourceRecord& record : currentSources(*listing))
      stats.unreachable = stats.unreachable || record.name == *connectedName;
  });
  return stats;
}

template <typename Handler>
void NDIReceiver::addTo(HandlerTable<Handler>& table, const std::string& name, const Handler& handler) {
  // Closing has already cleared the tables, so a handler added later would keep its callable, and
  // any cycle through it, alive.
  if (isClosed) return;
  table.add(name, handler);
}

void NDIReceiver::addHandler(const std::string& name, const FrameHandler& handler) {
  addTo(state->handlers(), name, handler);
}

void NDIReceiver::removeHandler(const std::string& name) { state->handlers().remove(name); }

void NDIReceiver::addAudioHandler(const std::string& name, const AudioHandler& handler) {
  addTo(state->audioHandlers(), name, handler);
}

void NDIReceiver::removeAudioHandler(const std::string& name) { state->audioHandlers().remove(name); }

void NDIReceiver::addMetadataHandler(const std::string& name, const MetadataHandler& handler) {
  addTo(state->metadataHandlers(), name, handler);
}

void NDIReceiver::removeMetadataHandler(const std::string& name) { state->metadataHandlers().remove(name); }

bool NDIReceiver::sendMetadata(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument("metadata text must not contain a NUL character");
  if (isClosed) return false;
  NDIlib_metadata_frame_t metadata;
  // The length counts the terminating NUL: "<a/>" has 4 characters and is sent with length 5.
  metadata.length = static_cast<int>(std::min<size_t>(text.size() + 1, INT32_MAX));
  metadata.timecode = NDIlib_send_timecode_synthesize;
  metadata.p_data = const_cast<char*>(text.c_str());
  bool sent = false;
  withoutInterpreterLock([&] {
    state->withNewestConnection(
        [&](NDIlib_recv_instance_t connection) { sent = NDIlib_recv_send_metadata(connection, &metadata); });
  });
  return sent;
}

void NDIReceiver::setTally(bool onProgram, bool onPreview) {
  NDIlib_tally_t tally;
  tally.on_program = onProgram;
  tally.on_preview = onPreview;
  // Stored for createNDIReceive to apply to later connections. The call below uses the local copy,
  // since another Python thread may change tallyChoice while the lock is given up.
  tallyChoice = tally;
  if (isClosed) return;
  withoutInterpreterLock([&] {
    state->withNewestConnection(
        [&](NDIlib_recv_instance_t connection) { NDIlib_recv_set_tally(connection, &tally); });
  });
}
