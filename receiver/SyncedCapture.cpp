#include "SyncedCapture.h"

#include <cstring>
#include <vector>

#include "InterpreterLock.h"

namespace py = pybind11;

namespace {
constexpr const char* syncedReceiverName = "Example NDI Receiver (synced)";
}  // namespace

struct SyncedCapture::Connection {
  NDIlib_recv_instance_t receiver = nullptr;
  NDIlib_framesync_instance_t sync = nullptr;
  bool redFirst = false;
  std::shared_ptr<void> libraryUse;
  // Joins the library's threads: dropped only without the interpreter lock.
  ~Connection() {
    NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(receiver);
  }
};

SyncedCapture::~SyncedCapture() {
  // Python is gone or the owner closed first; either way no lock to give up.
  current.reset();
}

void SyncedCapture::drop(std::shared_ptr<Connection>& held) {
  // Destroying a receiver waits for its threads.
  withoutInterpreterLock([&] { held.reset(); });
}

void SyncedCapture::retarget(const std::string& name, const std::string& url,
                             std::shared_ptr<void> libraryUse) {
  std::shared_ptr<Connection> old;
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    sourceName = name;
    sourceUrl = url;
    library = std::move(libraryUse);
    old = std::move(current);
  });
  drop(old);
}

void SyncedCapture::close() {
  std::shared_ptr<Connection> old;
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    library.reset();
    old = std::move(current);
  });
  drop(old);
}

std::shared_ptr<SyncedCapture::Connection> SyncedCapture::connection(ChannelOrder order, bool anyOrder) {
  std::lock_guard<std::mutex> lock(mutex);
  const bool redFirst = order == ChannelOrder::redFirst;
  if (closed || sourceName.empty() || !library) return nullptr;
  if (current && (anyOrder || current->redFirst == redFirst)) return current;
  auto made = std::make_shared<Connection>();
  made->redFirst = redFirst;
  made->libraryUse = library;
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_ndi_name = sourceName.c_str();
  settings.source_to_connect_to.p_url_address = sourceUrl.empty() ? nullptr : sourceUrl.c_str();
  settings.color_format = redFirst ? NDIlib_recv_color_format_RGBX_RGBA : NDIlib_recv_color_format_BGRX_BGRA;
  settings.bandwidth = NDIlib_recv_bandwidth_highest;
  settings.allow_video_fields = false;
  settings.p_ndi_recv_name = syncedReceiverName;
  made->receiver = NDIlib_recv_create_v3(&settings);
  if (made->receiver) made->sync = NDIlib_framesync_create(made->receiver);
  if (!made->sync) return nullptr;
  // The one it replaces (another channel order) goes once its last capture ends.
  current = made;
  return made;
}

std::optional<FrameArray> SyncedCapture::video(ChannelOrder order) {
  std::shared_ptr<Connection> held;
  NDIlib_video_frame_v2_t frame;
  frame.p_data = nullptr;
  // The capture does not wait: it answers from what the library holds.
  withoutInterpreterLock([&] {
    held = connection(order, false);
    if (held) NDIlib_framesync_capture_video(held->sync, &frame, NDIlib_frame_format_type_progressive);
  });
  if (!held || !frame.p_data || frame.xres <= 0 || frame.yres <= 0) {
    if (held) withoutInterpreterLock([&] { NDIlib_framesync_free_video(held->sync, &frame); });
    drop(held);
    return std::nullopt;
  }
  const bool packed = frame.FourCC != NDIlib_FourCC_video_type_UYVY;
  std::optional<FrameArray> out;
  if (packed) out.emplace(std::vector<py::ssize_t>{frame.yres, frame.xres, 4});
  // The rows are copied without the interpreter lock: a 1080p frame takes a millisecond.
  withoutInterpreterLock([&] {
    if (out) {
      uint8_t* dst = out->mutable_data();
      const size_t rowBytes = size_t(frame.xres) * 4;
      for (int y = 0; y < frame.yres; ++y)
        std::memcpy(dst + size_t(y) * rowBytes, frame.p_data + size_t(y) * size_t(frame.line_stride_in_bytes),
                    rowBytes);
    }
    NDIlib_framesync_free_video(held->sync, &frame);
    held.reset();
  });
  return out;
}

AudioArray SyncedCapture::audio(int sampleRate, int channels, int samples) {
  AudioArray out(std::vector<py::ssize_t>{channels, samples});
  float* dst = out.mutable_data();
  std::shared_ptr<Connection> held;
  withoutInterpreterLock([&] {
    held = connection(ChannelOrder::asDelivered, true);
    if (!held) {
      std::memset(dst, 0, sizeof(float) * size_t(channels) * size_t(samples));
      return;
    }
    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(held->sync, &frame, sampleRate, channels, samples);
    const size_t stride = size_t(frame.channel_stride_in_bytes) / sizeof(float);
    for (int c = 0; c < channels; ++c) {
      float* row = dst + size_t(c) * size_t(samples);
      if (frame.p_data && c < frame.no_channels && frame.no_samples == samples)
        std::memcpy(row, frame.p_data + size_t(c) * stride, sizeof(float) * size_t(samples));
      else
        std::memset(row, 0, sizeof(float) * size_t(samples));
    }
    NDIlib_framesync_free_audio(held->sync, &frame);
    held.reset();
  });
  return out;
}
