/*
 * Receives NDI frames and hands them to Python through handlers, blocking reads and asyncio
 * futures. receive() is one capture step: it adopts a pending connection, captures one frame and
 * passes it to the video, audio or metadata path. Video is converted without the interpreter lock,
 * into the back array or a waiting reader's own, and the front and back arrays are then swapped
 * under that lock. connectionMutex covers changes of the connections and the source counters,
 * waitMutex the waiting readers. Where both are needed, connectionMutex is taken first; neither
 * may be held while the interpreter lock is being taken.
 */
#include "FrameReceiver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "ClassReport.h"
#include "HandlerCalls.h"
#include "InterpreterLock.h"
#include "KestrelNotes.h"
#include "LibraryUsers.h"
#include "MetadataText.h"
#include "SlicedWait.h"

namespace py = pybind11;

#ifdef KESTREL_RECEIVER_STATS
#include <chrono>

namespace {
std::atomic<uint64_t> lockHeldNanoseconds{0};
std::atomic<uint64_t> framesExchanged{0};

// Time from taking the interpreter lock to giving it back, summed over the
// receive threads of the process; constructed right after the acquire.
class LockHoldTimer {
 public:
  LockHoldTimer() : start(std::chrono::steady_clock::now()) {}
  ~LockHoldTimer() {
    auto held = std::chrono::steady_clock::now() - start;
    lockHeldNanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(),
                                  std::memory_order_relaxed);
  }

 private:
  std::chrono::steady_clock::time_point start;
};
}  // namespace

// Read through ctypes by the benchmarks of a build with KESTREL_RECEIVER_STATS.
extern "C" __attribute__((visibility("default"))) void kestrelReceiverLockStats(uint64_t* heldNanoseconds,
                                                                                uint64_t* frames) {
  *heldNanoseconds = lockHeldNanoseconds.load();
  *frames = framesExchanged.load();
}
// Declares a local, so the time runs to the end of the enclosing scope. Placed after the acquire,
// it is destroyed before the lock is given back.
#define KESTREL_TIME_LOCK_HOLD LockHoldTimer lockHoldTimer
#define KESTREL_COUNT_FRAME framesExchanged.fetch_add(1, std::memory_order_relaxed)
#else
#define KESTREL_TIME_LOCK_HOLD
#define KESTREL_COUNT_FRAME
#endif

namespace {

// Bounds how long one step blocks on a quiet connection, and so how late the step notices
// `closing`.
constexpr uint32_t captureTimeoutMs = 1000;
constexpr HandlerKind frameHandlerKind{"NDIReceiver", ""};
constexpr HandlerKind audioHandlerKind{"NDIReceiver", "audio "};
constexpr HandlerKind metadataHandlerKind{"NDIReceiver", "metadata "};

// The steady clock does not jump when the wall clock is set, so differences of these values are
// true durations; a single value means nothing by itself.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hands a captured frame back to the connection that delivered it, on every
// way out of the capture step.
template <typename Record, void (*free)(NDIlib_recv_instance_t, const Record*)>
class FrameRelease {
 public:
  FrameRelease(NDIlib_recv_instance_t connectionIn, const Record& recordIn)
      : connection(connectionIn), record(recordIn) {}
  ~FrameRelease() { releaseNow(); }
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;
  void releaseNow() {
    // A null connection marks a frame already handed back, so the destructor that follows an
    // explicit releaseNow() does not free it twice.
    if (connection == nullptr) return;
    free(connection, &record);
    connection = nullptr;
  }

 private:
  NDIlib_recv_instance_t connection;
  // A reference, so the record must outlive this object; the capture methods pass records that
  // live in receive().
  const Record& record;
};
using VideoFrameRelease = FrameRelease<NDIlib_video_frame_v2_t, NDIlib_recv_free_video_v2>;
using AudioFrameRelease = FrameRelease<NDIlib_audio_frame_v2_t, NDIlib_recv_free_audio_v2>;
using MetadataFrameRelease = FrameRelease<NDIlib_metadata_frame_t, NDIlib_recv_free_metadata>;

}  // namespace

// Both arrays start with one dimension and no elements; prepareWaiter and prepareBackFrame
// recognise a real frame by its three dimensions. libraryStarted reads libraryUse, so libraryUse
// has to be declared before it in the class.
FrameReceiver::FrameReceiver()
    : frontFrame(std::vector<py::ssize_t>{0}),
      backFrame(std::vector<py::ssize_t>{0}),
      libraryUse(LibraryUsers::share()),
      libraryStarted(libraryUse != nullptr) {}

FrameReceiver::~FrameReceiver() { shutdown(); }

void FrameReceiver::makeFrames(ssize_t rows, ssize_t columns, ssize_t channels) {
  const std::vector<py::ssize_t> shape{rows, columns, channels};
  // Both arrays are made before either member is replaced: if the second allocation throws, the
  // old pair stays in place.
  FrameArray back(shape);
  FrameArray front(shape);
  // NumPy leaves the memory of a new array uninitialised; zeroed, it reads as black or empty until
  // a frame is written.
  std::memset(back.mutable_data(), 0, static_cast<size_t>(back.nbytes()));
  std::memset(front.mutable_data(), 0, static_cast<size_t>(front.nbytes()));
  backFrame = std::move(back);
  frontFrame = std::move(front);
}

// The caller holds connectionMutex. The library's count ends with its connection, so it is first
// added to droppedBefore: after two connections that dropped 3 and 5 frames, stats() goes on from
// 8.
void FrameReceiver::destroyConnectionLocked(NDIlib_recv_instance_t connection) {
  NDIlib_recv_performance_t dropped;
  NDIlib_recv_get_performance(connection, nullptr, &dropped);
  droppedBefore += dropped.video_frames;
  NDIlib_recv_destroy(connection);
}

void FrameReceiver::useConnection(NDIlib_recv_instance_t connection) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  // After shutdown no capture step would take the connection up, so it is destroyed here.
  if (shutdownDone) {
    destroyConnectionLocked(connection);
    return;
  }
  // Never taken up by a capture step.
  if (pendingInstance != nullptr) destroyConnectionLocked(pendingInstance);
  pendingInstance = connection;
  // Restarts the count of unconnected seconds, so the new source is not charged with the time the
  // old one was away.
  connectedSeenNs.store(steadyNowNs(), std::memory_order_relaxed);
  // The capture step may be waiting on the old source: disconnecting it
  // wakes that wait at once, and what the step holds now is dropped below.
  ++sourceChanges;
  if (receiveInstance != nullptr) NDIlib_recv_connect(receiveInstance, nullptr);
}

// True from useConnection's increment until a step adopts the new connection. The capture methods
// ask just before they deliver, to drop what they still hold of the old source.
bool FrameReceiver::sourceChangedSinceAdopted() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  return sourceChanges != adoptedChanges;
}

void FrameReceiver::adoptPendingConnection() {
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (pendingInstance == nullptr) return;
    adoptedChanges = sourceChanges;
    // The inner exchange empties pendingInstance, the outer one installs its value and yields the
    // connection used so far. As that one is destroyed under the same mutex, stats() meets it
    // either live or already summed into droppedBefore, not both.
    NDIlib_recv_instance_t replaced = std::exchange(receiveInstance, std::exchange(pendingInstance, nullptr));
    if (replaced != nullptr) destroyConnectionLocked(replaced);
  }
  counters.forgetSource();
}

void FrameReceiver::shutdown() {
  std::shared_ptr<void> lastUse;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    // Makes a repeated call do nothing: receive() may have shut down before the destructor does.
    if (shutdownDone) return;
    shutdownDone = true;
    if (pendingInstance != nullptr) destroyConnectionLocked(std::exchange(pendingInstance, nullptr));
    if (receiveInstance != nullptr) destroyConnectionLocked(std::exchange(receiveInstance, nullptr));
    lastUse = std::move(libraryUse);
  }
  // Released after the connections, outside the mutex.
}

void FrameReceiver::clearHandlers() {
  frameHandlers.clear();
  audioHandlerTable.clear();
  metadataHandlerTable.clear();
}

ReceiveStats FrameReceiver::stats() {
  ReceiveStats out;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    // The total spans the connections already destroyed, the one in use and the one waiting to be
    // adopted.
    int64_t dropped = droppedBefore;
    for (NDIlib_recv_instance_t connection : {receiveInstance, pendingInstance}) {
      if (connection == nullptr) continue;
      NDIlib_recv_performance_t droppedNow;
      NDIlib_recv_get_performance(connection, nullptr, &droppedNow);
      dropped += droppedNow.video_frames;
    }
    // While a change of source is pending, the connection state and queue lengths describe the new
    // source, not the one still being captured.
    NDIlib_recv_instance_t newest = pendingInstance != nullptr ? pendingInstance : receiveInstance;
    out.connected = newest != nullptr && NDIlib_recv_get_no_connections(newest) > 0;
    const int64_t nowNs = steadyNowNs();
    if (out.connected) connectedSeenNs.store(nowNs, std::memory_order_relaxed);
    // Seconds since the connection was last seen up: seen at 12,000,000,000 ns and asked at
    // 14,500,000,000 ns gives 2.5. With no connection at all the field keeps its initial value.
    if (newest != nullptr && !out.connected)
      out.secondsUnconnected =
          static_cast<double>(nowNs - connectedSeenNs.load(std::memory_order_relaxed)) / 1e9;
    out.framesDroppedByLibrary = dropped;
    if (newest != nullptr) {
      NDIlib_recv_queue_t queued;
      NDIlib_recv_get_queue(newest, &queued);
      out.queuedVideo = queued.video_frames;
      out.queuedAudio = queued.audio_frames;
      out.queuedMetadata = queued.metadata_frames;
    }
  }
  counters.fill(out, steadyNowNs());
  return out;
}

void FrameReceiver::receive() {
  try {
    // Between two captures this step is not using the connection, so it can be destroyed here
    // instead of capturing again.
    if (closing.load()) {
      shutdown();
      return;
    }
    adoptPendingConnection();
    // Without a source the step returns at once rather than after the capture timeout, so pacing
    // the calls is left to the caller.
    if (receiveInstance == nullptr) return;
    NDIlib_video_frame_v2_t video;
    NDIlib_audio_frame_v2_t audio;
    NDIlib_metadata_frame_t metadata;
    const NDIlib_frame_type_e captured =
        NDIlib_recv_capture_v2(receiveInstance, &video, &audio, &metadata, captureTimeoutMs);
    // A frame, or a quiet connection that is up: seen up now, for getStats.
    if (captured == NDIlib_frame_type_video || captured == NDIlib_frame_type_audio ||
        captured == NDIlib_frame_type_metadata || NDIlib_recv_get_no_connections(receiveInstance) > 0)
      connectedSeenNs.store(steadyNowNs(), std::memory_order_relaxed);
    switch (captured) {
      case NDIlib_frame_type_video:
        captureVideo(video);
        break;
      case NDIlib_frame_type_audio:
        captureAudio(audio);
        break;
      case NDIlib_frame_type_metadata:
        captureMetadata(metadata);
        break;
      default:
        break;
    }
    // Closed by a handler of this step: nothing of it is left to hand back.
    if (closing.load()) shutdown();
  } catch (...) {
    // An exception ends this step alone. Unwinding has already handed the frame back through its
    // FrameRelease; the closing check above was passed over, and the next receive() makes it
    // first.
    classReport::currentException("NDIReceiver", "capture failed");
  }
}

void FrameReceiver::captureVideo(NDIlib_video_frame_v2_t& video) {
  std::optional<ColorInfo> color = colorInfo::parse(video.p_metadata);
  video.p_metadata = nullptr;
  VideoFrameRelease release(receiveInstance, video);
  const DeliveredFormat* format =
      DeliveredFormat::find(static_cast<uint32_t>(video.FourCC), nativeFormat.load());
  // Counted before the checks below, so the bytes of a skipped frame are included.
  counters.countBytes(DeliveredFormat::videoBytes(video, format));
  const bool hasPixels = video.xres > 0 && video.yres > 0;
  // A frame of zero rows or columns passes and is delivered as an empty array; an unknown FourCC,
  // a negative size or missing pixels skip the frame.
  if (format == nullptr || video.xres < 0 || video.yres < 0 || (hasPixels && video.p_data == nullptr)) {
    counters.countSkipped();
    return;
  }
  // Pixels, or for a native planar frame the samples of its array's rows.
  const auto width = static_cast<uint32_t>(video.xres) * uint32_t(format->columnHalves) / 2;
  // A native NV12 frame of 1920 x 1080 has rowHalves 3 and columnHalves 2, giving height 1620 and
  // width 1920; native UYVY has columnHalves 4, giving width 3840 and height 1080.
  const auto height = static_cast<uint32_t>(video.yres) * uint32_t(format->rowHalves) / 2;
  // Loaded once, so the kernel chosen and the order recorded in backInfo agree even if the setting
  // changes during this step.
  const bool redFirst = format->redFirstIn(channelOrder.load());
  const DeliveredFormat::RowKernel writeRows = redFirst ? format->writeRedFirst : format->writeBlueFirst;

  uint8_t* dstPixels = nullptr;
  {
    py::gil_scoped_acquire resizeScope;
    KESTREL_TIME_LOCK_HOLD;
    // The pointer is used after the interpreter lock is given back: backFrame keeps the array
    // alive, and it is not replaced before the exchange below.
    if (!prepareBackFrame(height, width, format->channels, dstPixels)) {
      counters.countSkipped();
      return;
    }
  }
  // A reader waiting for this frame gets it first, converted straight into
  // its own array; the front array follows, after the reader was woken.
  const bool forReaders = convertForWaiters(video.p_data, DeliveredFormat::srcStrideOf(video), writeRows,
                                            width, height, format->channels, hasPixels);
  if (hasPixels && !forReaders)
    writeRows(video.p_data, DeliveredFormat::srcStrideOf(video), dstPixels, width, height);
  backInfo = {static_cast<uint32_t>(video.FourCC),
              video.xres,
              video.yres,
              video.line_stride_in_bytes,
              video.frame_rate_N,
              video.frame_rate_D,
              video.timecode,
              video.timestamp,
              0,
              steadyNowNs(),
              counters.sentFourCC(),
              redFirst,
              std::move(color)};
  if (forReaders) {
    if (!deliverToWaiters(backInfo)) return;
    if (hasPixels) writeRows(video.p_data, DeliveredFormat::srcStrideOf(video), dstPixels, width, height);
  }
  // The last read of video.p_data is behind us. Handing the frame back now means the library's
  // buffer is not held while this thread waits for the interpreter lock.
  release.releaseNow();

  {
    py::gil_scoped_acquire exchangeScope;
    KESTREL_TIME_LOCK_HOLD;
    // setSource runs under the interpreter lock: a frame of the old source is
    // either delivered before it returns or not at all.
    if (sourceChangedSinceAdopted()) return;
    // A frame given to readers was already counted in deliverToWaiters; counting it again would
    // give one frame two sequence numbers.
    if (!forReaders) backInfo.sequence = counters.countDelivery(backInfo.deliveredAtNs, backInfo.timestamp);
    // Only the references change places, no pixels are copied; the old front array is what the
    // next step writes.
    std::swap(frontFrame, backFrame);
    std::swap(frontInfo, backInfo);
    KESTREL_COUNT_FRAME;
    // Must follow the swap, under the same hold of the lock: asyncio readers without a filled
    // array copy from the front.
    frameExchanged(frontInfo.sequence);
  }
  // Woken with the interpreter lock free, a reader takes it at once rather
  // than waking a second time for it; the handlers come after.
  frameArrived.notify_all();
  // Spares a second acquire of the interpreter lock when nobody registered a handler.
  if (frameHandlers.empty()) return;
  py::gil_scoped_acquire handlerScope;
  callEachHandler(frameHandlers, frameHandlerKind, handlersStopped, frontFrame);
}

void FrameReceiver::captureAudio(NDIlib_audio_frame_v2_t& audio) {
  AudioFrameRelease release(receiveInstance, audio);
  const int channels = audio.no_channels;
  const int samples = audio.no_samples;
  // Zero samples are allowed and give handlers an array of shape (channels, 0).
  if (channels <= 0 || samples < 0) return;
  const size_t rowBytes = sizeof(float) * static_cast<size_t>(samples);
  // A stride that is missing or shorter than a row means packed rows: 480 samples are 1920 bytes,
  // so a reported 0 or 1000 becomes 1920, while 2048 is kept.
  const size_t strideBytes = audio.channel_stride_in_bytes > 0
                                 ? std::max(rowBytes, static_cast<size_t>(audio.channel_stride_in_bytes))
                                 : rowBytes;
  counters.countBytes(strideBytes * static_cast<size_t>(channels));
  if (samples > 0 && audio.p_data == nullptr) return;
  // Comes before the handler check, so readAudio works with no audio handler registered.
  if (audioQueue.wanted()) queueAudio(audio, strideBytes);
  if (audioHandlerTable.empty() || handlersStopped.load()) return;

  py::gil_scoped_acquire arrayScope;
  if (sourceChangedSinceAdopted()) return;
  // A new array for each frame, unlike the two video arrays that take turns, so one kept by a
  // handler is not written again by a later step.
  AudioArray planes(std::vector<py::ssize_t>{channels, samples});
  float* dst = planes.mutable_data();
  {
    // The copy needs no Python; other threads run meanwhile.
    py::gil_scoped_release copyScope;
    const auto* src = reinterpret_cast<const uint8_t*>(audio.p_data);
    for (int channel = 0; channel < channels && rowBytes > 0; ++channel)
      std::memcpy(dst + static_cast<size_t>(channel) * static_cast<size_t>(samples),
                  src + static_cast<size_t>(channel) * strideBytes, rowBytes);
    // From here audio.p_data must not be read; the sample rate and timecode used below lie in the
    // record itself.
    release.releaseNow();
  }
  callEachHandler(audioHandlerTable, audioHandlerKind, handlersStopped, planes, audio.sample_rate,
                  audio.timecode);
}

void FrameReceiver::captureMetadata(NDIlib_metadata_frame_t& metadata) {
  MetadataFrameRelease release(receiveInstance, metadata);
  if (metadata.p_data == nullptr) return;
  const size_t textBytes = metadataText::textBytes(metadata);
  counters.countBytes(textBytes);
  // The sender's figures of this receiver's link: the library's, not the program's.
  if (const std::optional<kestrelNotes::Link> told = kestrelNotes::readLink(metadata.p_data, textBytes)) {
    counters.tellLink(LinkFigures{told->quality, told->bitRate, static_cast<long long>(told->dropped),
                                  static_cast<long long>(told->uncoded),
                                  static_cast<long long>(told->turnedAway)});
    return;
  }
  if (const std::optional<kestrelNotes::Tally> told = kestrelNotes::readTally(metadata.p_data, textBytes)) {
    counters.tellTally(SourceTally{told->onProgram, told->onPreview});
    return;
  }
  // Zero means that the text is not a format note; it then goes on to the handlers like other
  // metadata.
  if (const uint32_t sent = kestrelNotes::readFormat(metadata.p_data, textBytes)) {
    counters.tellFourCC(sent);
    return;
  }
  if (metadataHandlerTable.empty() || handlersStopped.load()) return;
  // Copied because the text belongs to the frame, which is handed back before this thread waits
  // for the interpreter lock.
  const std::string text(metadata.p_data, textBytes);
  release.releaseNow();

  py::gil_scoped_acquire callScope;
  if (sourceChangedSinceAdopted()) return;
  const py::str str = metadataText::toStr(text);
  callEachHandler(metadataHandlerTable, metadataHandlerKind, handlersStopped, str);
}

// Needs the interpreter lock. Failures are reported here and answered with false, so the caller
// skips this one frame and goes on.
bool FrameReceiver::prepareBackFrame(ssize_t rows, ssize_t columns, ssize_t channels, uint8_t*& dstPixels) {
  const std::vector<py::ssize_t> shape{rows, columns, channels};
  try {
    // An array of the same shape is written again even while others refer to it: the array of
    // frame 5 is the back array once frame 6 is exchanged, and receives the pixels of frame 7.
    const bool sameShape = backFrame.ndim() == 3 && backFrame.shape(0) == rows &&
                           backFrame.shape(1) == columns && backFrame.shape(2) == channels;
    // A holder may have made the array read-only, or changed its strides;
    // NumPy refuses to resize it while other objects reference it. Then it
    // stays theirs, untouched, and a new array takes its place.
    bool reuse =
        backFrame.writeable() && backFrame.owndata() && (backFrame.flags() & py::array::c_style) != 0;
    if (reuse && !sameShape) {
      try {
        backFrame.resize(shape, true);
      } catch (py::error_already_set&) {
        reuse = false;
      }
    }
    if (!reuse) backFrame = FrameArray(shape);
    dstPixels = backFrame.mutable_data();
    return true;
  } catch (py::error_already_set& error) {
    handlerCalls::reportPythonError("NDIReceiver:: frame skipped:", error);
  } catch (const std::exception& error) {
    classReport::line("NDIReceiver", std::string("frame skipped: ") + error.what());
  }
  return false;
}

// --- readers --------------------------------------------------------------------------

namespace {

std::string shapeText(ssize_t rows, ssize_t columns, ssize_t channels) {
  return "(" + std::to_string(rows) + ", " + std::to_string(columns) + ", " + std::to_string(channels) + ")";
}

// Resolves an asyncio future in its loop's thread, unless it is done
// already (cancelled, or timed out).
py::object futureResolver() {
  // Meant to run in the loop's thread, where the test and set_result cannot be separated by a
  // cancellation; set_result on a finished future would raise.
  return py::cpp_function([](const py::object& future, const py::object& result) {
    if (!future.attr("done")().cast<bool>()) future.attr("set_result")(result);
  });
}

void resolveSoon(const py::object& loop, const py::object& future, const py::object& result) {
  try {
    // asyncio futures are not thread-safe, and the capture thread calls this too, so the loop is
    // asked to do the work.
    loop.attr("call_soon_threadsafe")(futureResolver(), future, result);
  } catch (py::error_already_set&) {
    // The loop closed: nobody awaits the future any more.
  }
}
}  // namespace

void FrameReceiver::prepareWaiter(FrameWaiter& waiter, const py::object& out, py::array& array,
                                  bool& ownArray) {
  // Only a later frame counts as new: with lastRead at 7, a front frame 7 is not handed out again,
  // but 8 is.
  waiter.after = lastRead;
  ownArray = out.is_none();
  if (!ownArray) {
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy.ndarray of uint8");
    array = py::reinterpret_borrow<py::array>(out);
    if (array.dtype().kind() != 'u' || array.itemsize() != 1)
      throw py::type_error("out must be a numpy.ndarray of uint8");
    // The kernels write packed rows through a raw pointer, which needs contiguous memory;
    // copyOfFront relies on the three dimensions when it compares shapes.
    if (!array.writeable() || (array.flags() & py::array::c_style) == 0 || array.ndim() != 3)
      throw std::invalid_argument("out must be a writeable C-contiguous array of 3 dimensions");
  } else if (frontInfo.sequence > 0 && frontFrame.ndim() == 3) {
    // Most frames have the shape of the one before: the capture step can
    // fill this array while the reader sleeps.
    array = py::array_t<uint8_t>(
        std::vector<py::ssize_t>{frontFrame.shape(0), frontFrame.shape(1), frontFrame.shape(2)});
  } else {
    // No frame yet, so no shape to allocate. The destination stays null, convertForWaiters passes
    // over this waiter, and the reader copies the first frame from the front array.
    return;
  }
  // A bare pointer: `array` has to stay alive while the waiter is registered. read() holds it in a
  // local, readAsync in the AsyncFrameWaiter.
  waiter.destination = static_cast<uint8_t*>(array.mutable_data());
  waiter.rows = array.shape(0);
  waiter.columns = array.shape(1);
  waiter.channels = array.shape(2);
}

void FrameReceiver::addWaiter(FrameWaiter& waiter) {
  std::lock_guard<std::mutex> lock(waitMutex);
  waiters.push_back(&waiter);
}

// convertForWaiters holds the same mutex while it writes, so once this returns the capture step no
// longer touches the waiter or its array. Removing a waiter that is not listed does nothing, which
// lets several ways of finishing call it.
void FrameReceiver::removeWaiter(FrameWaiter& waiter) {
  std::lock_guard<std::mutex> lock(waitMutex);
  waiters.erase(std::remove(waiters.begin(), waiters.end(), &waiter), waiters.end());
}

py::object FrameReceiver::copyOfFront(const py::object& out) {
  const ssize_t rows = frontFrame.shape(0), columns = frontFrame.shape(1), channels = frontFrame.shape(2);
  py::array copy;
  if (out.is_none()) {
    copy = py::array_t<uint8_t>(std::vector<py::ssize_t>{rows, columns, channels});
  } else {
    copy = py::reinterpret_borrow<py::array>(out);
    // prepareWaiter checked type and layout but could not know the frame's shape. pybind11 turns
    // the exception into a ValueError.
    if (copy.shape(0) != rows || copy.shape(1) != columns || copy.shape(2) != channels)
      throw std::invalid_argument("out has shape " + shapeText(copy.shape(0), copy.shape(1), copy.shape(2)) +
                                  "; the frame is " + shapeText(rows, columns, channels));
  }
  // Under the interpreter lock: the capture step writes this array again only
  // after an exchange, which needs the lock.
  std::memcpy(copy.mutable_data(), frontFrame.data(), static_cast<size_t>(frontFrame.nbytes()));
  // Readers may finish out of order; the maximum keeps lastRead from going back to 7 after another
  // reader took 8.
  lastRead = std::max(lastRead, frontInfo.sequence);
  return std::move(copy);
}

// Call it with the interpreter lock held and after removeWaiter, when the capture step can no
// longer change the waiter's fields.
py::object FrameReceiver::readerResult(FrameWaiter& waiter, const py::array& array, bool ownArray) {
  if (readersClosed) return py::none();  // woken by the close
  if (waiter.filled) {
    lastRead = std::max(lastRead, waiter.info.sequence);
    return array;
  }
  // Reached when the waiter's array was not filled, for instance because the frame's shape
  // changed. An array made ahead by prepareWaiter is then dropped for one of the right shape; the
  // caller's own must fit or copyOfFront throws.
  if (frontInfo.sequence > waiter.after)
    return copyOfFront(ownArray ? py::object(py::none()) : py::object(array));
  return py::none();
}

py::object FrameReceiver::read(double timeoutSeconds, const py::object& out) {
  FrameWaiter waiter;
  py::array array;
  bool ownArray = true;
  prepareWaiter(waiter, out, array, ownArray);
  // Once closed, nothing: not even a frame that came before the close.
  if (readersClosed || closing.load()) return py::none();
  if (frontInfo.sequence > waiter.after) return copyOfFront(out);
  if (timeoutSeconds == 0) return py::none();
  // A negative timeout: no limit.
  const SlicedWait wait = timeoutSeconds < 0 ? SlicedWait::forever() : SlicedWait::within(timeoutSeconds);
  // The interpreter lock is held since the check of frontInfo, and an exchange needs it, so no
  // frame can reach the front unnoticed before the waiter is listed.
  addWaiter(waiter);
  try {
    wait.run([&](const SlicedWait&) {
      bool done = false;
      // The wait needs no Python: the capture step and other threads run meanwhile.
      withoutInterpreterLock([&] {
        // Local to the lambda, so waitMutex is free again before the interpreter lock is retaken.
        // Held across that, it could deadlock with a thread that has the interpreter lock and
        // waits in addWaiter.
        std::unique_lock<std::mutex> lock(waitMutex);
        // Any of three things ends the wait: this waiter's array was filled, a newer frame reached
        // the front, or the readers were closed. frontSequence stands in for frontInfo.sequence,
        // which is guarded by the interpreter lock given up here.
        done = frameArrived.wait_until(lock, wait.nextSliceEnd(), [&] {
          return waiter.filled || frontSequence > waiter.after || readersClosed;
        });
      });
      return done;
    });
  } catch (...) {
    // The waiter lives on this stack, so it must leave the list before an exception such as
    // KeyboardInterrupt unwinds it.
    removeWaiter(waiter);
    throw;
  }
  removeWaiter(waiter);
  return readerResult(waiter, array, ownArray);
}

py::object FrameReceiver::readAsync(double timeoutSeconds, const py::object& out) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  auto waiter = std::make_shared<AsyncFrameWaiter>();
  prepareWaiter(waiter->core, out, waiter->array, waiter->ownArray);
  // Once closed, nothing: not even a frame that came before the close.
  const bool closedNow = readersClosed || closing.load();
  if (!closedNow && frontInfo.sequence > waiter->core.after) {
    future.attr("set_result")(copyOfFront(out));
    return future;
  }
  if (closedNow || timeoutSeconds == 0) {
    future.attr("set_result")(py::none());
    return future;
  }
  waiter->loop = loop;
  waiter->future = future;
  // None marks a wait without a time limit; dropAsyncWaiter tests for it before cancelling.
  waiter->timer = py::none();
  if (timeoutSeconds > 0)
    waiter->timer = loop.attr("call_later")(timeoutSeconds, futureResolver(), future, py::none());
  // Done by a frame, the timeout, a cancellation or close(): the reader goes.
  std::weak_ptr<FrameReceiver> receiver = weak_from_this();
  // The key is compared, not dereferenced, so it may outlive its waiter. The weak pointer keeps a
  // pending future from holding the receiver alive.
  const AsyncFrameWaiter* key = waiter.get();
  future.attr("add_done_callback")(py::cpp_function([receiver, key](const py::object&) {
    if (std::shared_ptr<FrameReceiver> alive = receiver.lock()) alive->dropAsyncWaiter(key);
  }));
  // Listed twice: in `waiters` for the capture step to fill its array, in asyncWaiters for
  // frameExchanged to resolve its future. The interpreter lock held across both keeps an exchange
  // from falling between them.
  addWaiter(waiter->core);
  asyncWaiters.push_back(std::move(waiter));
  return future;
}

void FrameReceiver::dropAsyncWaiter(const AsyncFrameWaiter* key) {
  for (auto it = asyncWaiters.begin(); it != asyncWaiters.end(); ++it) {
    // When frameExchanged or wakeReaders has already taken the list, nothing matches and the call
    // ends without effect.
    if (it->get() != key) continue;
    // This copy keeps the waiter alive after the erase, for the steps below.
    std::shared_ptr<AsyncFrameWaiter> waiter = *it;
    asyncWaiters.erase(it);
    waiter->core.abandoned.store(true);
    removeWaiter(waiter->core);
    if (!waiter->timer.is_none()) waiter->timer.attr("cancel")();
    return;
  }
}

bool FrameReceiver::convertForWaiters(const uint8_t* src, uint32_t srcStrideBytes, RowWriter writeRows,
                                      uint32_t width, uint32_t height, ssize_t channels, bool hasPixels) {
  // Held through the conversion, so a reader that gives up waits in removeWaiter until its array
  // is no longer being written.
  std::lock_guard<std::mutex> lock(waitMutex);
  const uint8_t* first = nullptr;
  // The size of the packed output, for copying from one reader to the next: 1920 x 1080 with 3
  // channels is 6,220,800 bytes.
  const size_t bytes = size_t(width) * size_t(height) * size_t(channels);
  for (FrameWaiter* waiter : waiters) {
    if (waiter->filled || waiter->destination == nullptr || waiter->abandoned.load()) continue;
    if (waiter->rows != ssize_t(height) || waiter->columns != ssize_t(width) || waiter->channels != channels)
      continue;
    // One conversion; a second reader of the same frame copies the first's.
    if (hasPixels && first == nullptr) writeRows(src, srcStrideBytes, waiter->destination, width, height);
    if (hasPixels && first != nullptr) std::memcpy(waiter->destination, first, bytes);
    if (first == nullptr) first = waiter->destination;
    // Converted is not yet delivered: deliverToWaiters sets `filled`, which the reader waits for,
    // after it has checked the source.
    waiter->converted = true;
  }
  // True tells captureVideo that the back array has not been written and must be filled after the
  // delivery.
  return first != nullptr;
}

bool FrameReceiver::deliverToWaiters(FrameInfo& info) {
  {
    // Under the connections' mutex, as setSource changes them: a reader
    // whose read() began after setSource returned never gets the old
    // source's frame.
    std::lock_guard<std::mutex> connectionLock(connectionMutex);
    if (sourceChanges != adoptedChanges) return false;
    // Numbered before it is copied to the waiters, so all readers of this frame and the front
    // array carry the same sequence.
    info.sequence = counters.countDelivery(info.deliveredAtNs, info.timestamp);
    std::lock_guard<std::mutex> lock(waitMutex);
    for (FrameWaiter* waiter : waiters) {
      if (!waiter->converted || waiter->filled) continue;
      waiter->filled = true;
      waiter->info = info;
    }
  }
  // Before the front array is written: the reader runs while it is.
  frameArrived.notify_all();
  return true;
}

void FrameReceiver::frameExchanged(uint64_t sequence) {
  {
    std::lock_guard<std::mutex> lock(waitMutex);
    // Set under waitMutex so that a reader between testing its condition and going to sleep cannot
    // miss the change.
    frontSequence = sequence;
  }
  if (asyncWaiters.empty()) return;
  // Taken out of the member first, because the Python calls below can let other threads run, and
  // those may add or drop waiters while this loop iterates.
  std::vector<std::shared_ptr<AsyncFrameWaiter>> ready = std::move(asyncWaiters);
  asyncWaiters.clear();
  for (const std::shared_ptr<AsyncFrameWaiter>& waiter : ready) {
    removeWaiter(waiter->core);
    if (waiter->core.abandoned.load()) continue;
    py::object result;
    try {
      // Throws when the caller's `out` has another shape than the frame. Caught for each waiter,
      // so the remaining ones are still served.
      result = readerResult(waiter->core, waiter->array, waiter->ownArray);
    } catch (std::invalid_argument& error) {
      // The caller's out= does not fit: the future raises it.
      const py::object failure = py::module_::import("builtins").attr("ValueError")(error.what());
      try {
        waiter->loop.attr("call_soon_threadsafe")(
            py::cpp_function([](const py::object& future, const py::object& failureIn) {
              if (!future.attr("done")().cast<bool>()) future.attr("set_exception")(failureIn);
            }),
            waiter->future, failure);
      } catch (py::error_already_set&) {
      }
      continue;
    }
    resolveSoon(waiter->loop, waiter->future, result);
  }
}

// Needs the interpreter lock, for asyncWaiters and the futures. Blocking readers wake by the flag,
// audio readers by their queue's own close, and asyncio readers get None through their loops.
void FrameReceiver::wakeReaders() {
  {
    std::lock_guard<std::mutex> lock(waitMutex);
    readersClosed = true;
  }
  frameArrived.notify_all();
  audioQueue.close();
  std::vector<std::shared_ptr<AsyncFrameWaiter>> pending = std::move(asyncWaiters);
  asyncWaiters.clear();
  for (const std::shared_ptr<AsyncFrameWaiter>& waiter : pending) {
    removeWaiter(waiter->core);
    if (!waiter->core.abandoned.load()) resolveSoon(waiter->loop, waiter->future, py::none());
  }
}

void FrameReceiver::queueAudio(const NDIlib_audio_frame_v2_t& audio, size_t strideBytes) {
  // Copied before the source is checked, so a change during the copy is noticed as well.
  AudioQueue::Block block = AudioQueue::copyOf(audio, strideBytes);
  if (sourceChangedSinceAdopted()) return;  // the old source's
  audioQueue.push(std::move(block));
}

py::object FrameReceiver::readAudio(double timeoutSeconds) { return audioQueue.read(timeoutSeconds); }
