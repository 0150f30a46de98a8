#include "FrameReceiver.h"

#include <cxxabi.h>

#include <cstring>
#include <iostream>
#include <utility>

#include "Converter.h"
#include "FailureThrottle.h"
#include "LibraryUsers.h"
#include "PixelKernels.h"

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
#define KESTREL_TIME_LOCK_HOLD LockHoldTimer lockHoldTimer
#define KESTREL_COUNT_FRAME framesExchanged.fetch_add(1, std::memory_order_relaxed)
#else
#define KESTREL_TIME_LOCK_HOLD
#define KESTREL_COUNT_FRAME
#endif

namespace {

constexpr uint32_t captureTimeoutMs = 1000;

// Writes `height` packed rows of `width` output pixels to dst from rows of
// src `srcStrideBytes` apart (packed when not larger than a packed row).
using RowKernel = void (*)(const uint8_t* src, uint32_t srcStrideBytes, uint8_t* dst, uint32_t width,
                           uint32_t height);

void convertUYVYRows(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                     uint32_t height) {
  Converter::convertUYVY2RGB(srcUYVY, dstRGB, width, height, srcStrideBytes);
}

// One FourCC the capture step delivers: the channels of the array it makes
// and the kernel that writes them.
struct DeliveredFormat {
  uint32_t fourCC;
  int channels;
  RowKernel writeRows;
};

// Every FourCC the capture step delivers, one row each; a frame of any other
// FourCC is handed back unread.
constexpr DeliveredFormat channelsByFourCC[] = {
    {NDIlib_FourCC_video_type_BGRX, 3, pixel::copyBGRX2BGR},  // blue, green, red; X dropped
    {NDIlib_FourCC_video_type_BGRA, 4, pixel::copyBGRA},      // blue, green, red, alpha
    {NDIlib_FourCC_video_type_UYVY, 3, convertUYVYRows},      // red, green, blue
};

const DeliveredFormat* deliveredFormat(uint32_t fourCC) {
  for (const DeliveredFormat& format : channelsByFourCC) {
    if (format.fourCC == fourCC) return &format;
  }
  return nullptr;
}

// The stride a kernel reads rows by. A stride the library reports as negative
// cannot describe rows below the first; such frames are read as packed.
uint32_t srcStrideOf(const NDIlib_video_frame_v2_t& video) {
  return video.line_stride_in_bytes > 0 ? static_cast<uint32_t>(video.line_stride_in_bytes) : 0;
}

// A Python error caught on the receive thread, reported the way Python
// reports an exception that ends a thread: a heading and the traceback on
// sys.stderr. Needs the interpreter lock.
void reportPythonError(const std::string& heading, py::error_already_set& error) {
  try {
    py::module_ sys = py::module_::import("sys");
    py::object stderrFile = sys.attr("stderr");
    stderrFile.attr("write")(heading + "\n");
    py::object trace = error.trace() ? error.trace() : py::none();
    py::module_::import("traceback").attr("print_exception")(error.type(), error.value(), trace);
    stderrFile.attr("flush")();
  } catch (py::error_already_set& reportError) {
    // sys.stderr is gone or broken (interpreter shutdown): nothing better left.
    reportError.discard_as_unraisable(heading.c_str());
  } catch (const std::exception& reportError) {
    std::cerr << heading << " " << reportError.what() << std::endl;
  }
}

// The name as Python shows it: a str, or bytes where it is not UTF-8.
// Needs the interpreter lock; never throws.
std::string printableName(const std::string& name) {
  try {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) {
      PyErr_Clear();
      return py::repr(py::bytes(name)).cast<std::string>();
    }
    return py::repr(py::reinterpret_steal<py::object>(text)).cast<std::string>();
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return "'" + name + "'";
}

// The error as the last line of its traceback shows it ("ValueError: text").
// Needs the interpreter lock; never throws.
std::string oneLine(py::error_already_set& error) {
  try {
    std::string text = py::str(error.type().attr("__name__")).cast<std::string>();
    const std::string message = py::str(error.value()).cast<std::string>();
    if (!message.empty()) text += ": " + message;
    return text;
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return "an exception";
}

// The summary of a handler's failures since its last report, the last of
// them named. Needs the interpreter lock (for the name).
void reportRepeatedFailure(const std::string& name, uint64_t failures, const std::string& last) {
  std::cerr << "NDIReceiver:: handler " << printableName(name) << " failed " << failures
            << (failures == 1 ? " more time" : " more times") << " since the last report (last: " << last
            << ")" << std::endl;
}

// A handler's failure that is no Python error, reported as `failures` says.
// Needs the interpreter lock (for the name).
void reportNativeFailure(const std::string& name, FailureThrottle& failures, const std::string& what) {
  const FailureThrottle::Report report = failures.fail(FailureThrottle::Clock::now());
  if (report.kind == FailureThrottle::Kind::full) {
    std::cerr << "NDIReceiver:: handler " << name << " failed: " << what << std::endl;
  } else if (report.kind == FailureThrottle::Kind::summary) {
    reportRepeatedFailure(name, report.failures, what);
  }
}

// Hands a captured video frame back to the connection that delivered it, on
// every way out of the capture step.
class VideoFrameRelease {
 public:
  VideoFrameRelease(NDIlib_recv_instance_t connectionIn, const NDIlib_video_frame_v2_t& videoIn)
      : connection(connectionIn), video(videoIn) {}
  ~VideoFrameRelease() { releaseNow(); }
  VideoFrameRelease(const VideoFrameRelease&) = delete;
  VideoFrameRelease& operator=(const VideoFrameRelease&) = delete;
  void releaseNow() {
    if (connection == nullptr) return;
    NDIlib_recv_free_video_v2(connection, &video);
    connection = nullptr;
  }

 private:
  NDIlib_recv_instance_t connection;
  const NDIlib_video_frame_v2_t& video;
};

}  // namespace

FrameReceiver::FrameReceiver()
    : frontFrame(std::vector<py::ssize_t>{0}),
      backFrame(std::vector<py::ssize_t>{0}),
      libraryAcquired(LibraryUsers::acquire()) {}

FrameReceiver::~FrameReceiver() {
  if (pendingInstance != nullptr) NDIlib_recv_destroy(pendingInstance);
  if (receiveInstance != nullptr) NDIlib_recv_destroy(receiveInstance);
  if (libraryAcquired) LibraryUsers::release();
}

void FrameReceiver::makeFrames(ssize_t rows, ssize_t columns, ssize_t channels) {
  const std::vector<py::ssize_t> shape{rows, columns, channels};
  FrameArray back(shape);
  FrameArray front(shape);
  std::memset(back.mutable_data(), 0, static_cast<size_t>(back.nbytes()));
  std::memset(front.mutable_data(), 0, static_cast<size_t>(front.nbytes()));
  backFrame = std::move(back);
  frontFrame = std::move(front);
}

void FrameReceiver::useConnection(NDIlib_recv_instance_t connection) {
  NDIlib_recv_instance_t replaced;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    replaced = std::exchange(pendingInstance, connection);
  }
  // Never taken up by a capture step.
  if (replaced != nullptr) NDIlib_recv_destroy(replaced);
}

void FrameReceiver::adoptPendingConnection() {
  NDIlib_recv_instance_t next;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    next = std::exchange(pendingInstance, nullptr);
  }
  if (next == nullptr) return;
  NDIlib_recv_instance_t replaced = std::exchange(receiveInstance, next);
  if (replaced != nullptr) NDIlib_recv_destroy(replaced);
}

void FrameReceiver::receive() {
  try {
    adoptPendingConnection();
    NDIlib_video_frame_v2_t video;
    NDIlib_audio_frame_v2_t audio;
    NDIlib_metadata_frame_t metadata;
    switch (NDIlib_recv_capture_v2(receiveInstance, &video, &audio, &metadata, captureTimeoutMs)) {
      case NDIlib_frame_type_video:
        captureVideo(video);
        break;
      case NDIlib_frame_type_audio:
        NDIlib_recv_free_audio_v2(receiveInstance, &audio);
        break;
      case NDIlib_frame_type_metadata:
        NDIlib_recv_free_metadata(receiveInstance, &metadata);
        break;
      default:
        break;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread at shutdown; let it
  } catch (const std::exception& error) {
    std::cerr << "NDIReceiver:: capture failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "NDIReceiver:: capture failed" << std::endl;
  }
}

void FrameReceiver::captureVideo(NDIlib_video_frame_v2_t& video) {
  video.p_metadata = nullptr;
  VideoFrameRelease release(receiveInstance, video);
  const DeliveredFormat* format = deliveredFormat(static_cast<uint32_t>(video.FourCC));
  if (format == nullptr || video.xres < 0 || video.yres < 0) return;
  const auto width = static_cast<uint32_t>(video.xres);
  const auto height = static_cast<uint32_t>(video.yres);
  const bool hasPixels = width != 0 && height != 0;
  if (hasPixels && video.p_data == nullptr) return;

  uint8_t* dstPixels = nullptr;
  {
    py::gil_scoped_acquire resizeScope;
    KESTREL_TIME_LOCK_HOLD;
    if (!prepareBackFrame(height, width, format->channels, dstPixels)) return;
  }
  if (hasPixels) format->writeRows(video.p_data, srcStrideOf(video), dstPixels, width, height);
  release.releaseNow();

  py::gil_scoped_acquire exchangeScope;
  KESTREL_TIME_LOCK_HOLD;
  std::swap(frontFrame, backFrame);
  KESTREL_COUNT_FRAME;
  callHandlers();
}

bool FrameReceiver::prepareBackFrame(ssize_t rows, ssize_t columns, ssize_t channels, uint8_t*& dstPixels) {
  const std::vector<py::ssize_t> shape{rows, columns, channels};
  try {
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
    reportPythonError("NDIReceiver:: frame skipped:", error);
  } catch (const std::exception& error) {
    std::cerr << "NDIReceiver:: frame skipped: " << error.what() << std::endl;
  }
  return false;
}

void FrameReceiver::callHandlers() {
  const std::shared_ptr<const HandlerTable::Map> table = handlerTable.snapshot();
  if (table->empty()) return;
  const FrameArray front = frontFrame;
  for (const auto& [name, entry] : *table) {
    if (!entry->handler) {
      if (!entry->emptyReported.exchange(true)) {
        std::cerr << "NDIReceiver:: handler " << name << " is None; skipped" << std::endl;
      }
      continue;
    }
    try {
      entry->handler(front);
    } catch (py::error_already_set& error) {
      const FailureThrottle::Report report = entry->failures.fail(FailureThrottle::Clock::now());
      if (report.kind == FailureThrottle::Kind::full) {
        reportPythonError("Exception in NDIReceiver handler " + printableName(name) + ":", error);
      } else if (report.kind == FailureThrottle::Kind::summary) {
        reportRepeatedFailure(name, report.failures, oneLine(error));
      }
    } catch (const std::exception& error) {
      reportNativeFailure(name, entry->failures, error.what());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      reportNativeFailure(name, entry->failures, "unknown exception");
    }
  }
}
