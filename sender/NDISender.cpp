#include "NDISender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ClassReport.h"
#include "InterpreterLock.h"
#include "LibraryUsers.h"
#include "PixelKernels.h"
#include "SlicedWait.h"

namespace py = pybind11;

namespace {

constexpr int32_t initialBufferBytes = 262144;
}  // namespace

NDISender::NDISender(const std::string& name) {
  std::shared_ptr<void> libraryUse = LibraryUsers::share();
  if (!libraryUse) return;
  source = std::make_shared<SendSource>(std::move(libraryUse));
  senderName = name;
  sendSettings.p_ndi_name = senderName.c_str();
  initNDISend();
  for (int i = 0; i < 2; ++i) {
    buffers[i] = static_cast<uint8_t*>(std::malloc(initialBufferBytes));
    bufferBytes[i] = buffers[i] ? initialBufferBytes : 0;
  }
  videoFrame.p_data = buffers[0];
  videoFrame.FourCC = NDIlib_FourCC_video_type_BGRA;
}

NDISender::~NDISender() { close(); }

void NDISender::close() {
  if (isClosed) return;
  isClosed = true;
  if (source) source->stopHandlers();
  metadataThread.stop();
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(operationMutex);
    // Waits for the operations that use the source in other threads, and
    // for a paced send that a Ctrl-C left running.
    if (source) source->shutdown();
    pacedSend.finish();
    for (int i = 0; i < 2; ++i) {
      std::free(buffers[i]);
      buffers[i] = nullptr;
      bufferBytes[i] = 0;
    }
    videoFrame.p_data = nullptr;
  });
  // The handlers' callables are dropped here, under the interpreter lock.
  if (source) source->metadataHandlers().clear();
  ReceiveThread::joinEnded();
}

void NDISender::initNDISend() {
  sendSettings.p_groups = senderGroups.empty() ? nullptr : senderGroups.c_str();
  // Waits for the Uses, a paced send's too: its call has returned after it.
  source->replace(sendSettings);
  pacedSend.finish();
  if (!failoverName.empty()) {
    SendSource::Use use(*source);
    applyFailover(use.instance());
  }
}

bool NDISender::isUsable() {
  if (isClosed) return false;
  SendSource::Use use(*source);
  return use.instance() != nullptr;
}

void NDISender::setName(const std::string& name) {
  // Destroying the old source waits for the library to let go of the last frame.
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (isClosed) return;
    senderName = name;
    sendSettings.p_ndi_name = senderName.c_str();
    // A library that never came up gets no calls.
    if (source) initNDISend();
  });
}

void NDISender::setGroups(const std::string& groups) {
  // As setName: the old source goes first, with the interpreter lock given up.
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (isClosed || groups == senderGroups) return;
    senderGroups = groups;
    if (source) initNDISend();
  });
}

void NDISender::setClocked(bool on) {
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (isClosed || (sendSettings.clock_video == on && sendSettings.clock_audio == on)) return;
    sendSettings.clock_video = on;
    sendSettings.clock_audio = on;
    if (source) initNDISend();
  });
}

void NDISender::setFrameRate(int numerator, int denominator) {
  if (numerator <= 0 || denominator <= 0)
    throw std::invalid_argument("frame rate numerator and denominator must be positive");
  const std::unique_lock<std::mutex> lock = lockHoldingInterpreter(operationMutex);
  videoFrame.frame_rate_N = numerator;
  videoFrame.frame_rate_D = denominator;
}

void NDISender::noteCast(const std::string& elementType) {
  if (castNoted.exchange(true)) return;
  classReport::line("NDISender", elementType + " array cast to uint8 by NumPy's unsafe cast; " +
                                     "send uint8 arrays to keep their values.");
}

void NDISender::send(const FrameArray& frame) {
  sendChecked(
      [&] {
        if (frame.ndim() != 3) {
          classReport::line("NDISender", "source must have 3 dimensions.");
          return false;
        }
        return checkShape(frame.shape(0), frame.shape(1), frame.shape(2));
      },
      [&] { copyFrame(frame); });
}

void NDISender::sendAs(const FrameArray& frame, uint32_t fourCC) {
  const int64_t pixelBytes = fourCC == NDIlib_FourCC_video_type_UYVY ? 2 : 4;
  if (frame.ndim() != 3 || frame.shape(2) != pixelBytes || frame.strides(2) != 1 ||
      frame.strides(1) != pixelBytes)
    throw std::invalid_argument(pixelBytes == 2
                                    ? "a UYVY frame is a (rows, columns, 2) uint8 array with packed rows"
                                    : "this frame is a (rows, columns, 4) uint8 array with packed rows");
  if (pixelBytes == 2 && frame.shape(1) % 2 != 0)
    throw std::invalid_argument("a UYVY frame has an even number of columns");
  const int64_t rows = frame.shape(0), columns = frame.shape(1);
  sendChecked(
      [&] {
        // As send: frames without pixels or beyond the 32-bit frame size are dropped.
        if (rows <= 0 || columns <= 0 || columns > std::numeric_limits<int32_t>::max() / 4 / rows)
          return false;
        changeResolution(static_cast<int32_t>(columns), static_cast<int32_t>(rows));
        videoFrame.line_stride_in_bytes = static_cast<int32_t>(pixelBytes * columns);
        frameBytes = static_cast<int32_t>(pixelBytes * columns * rows);
        videoFrame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourCC);
        return true;
      },
      [&] {
        const auto* src = static_cast<const uint8_t*>(frame.data());
        const size_t rowBytes = static_cast<size_t>(pixelBytes * columns);
        for (int64_t row = 0; row < rows; ++row)
          std::memcpy(videoFrame.p_data + row * static_cast<int64_t>(rowBytes), src + row * frame.strides(0),
                      rowBytes);
      });
}

namespace {
// A planar FourCC's array: its rows per picture row (as a fraction), the
// bytes of a sample, and whether the picture's rows must be even.
struct PlaneShape {
  uint32_t fourCC;
  int rowsNumerator, rowsDenominator;
  int sampleBytes;
  int lineSamplesPerColumn;  // the record's line stride, in samples per column
  bool evenRows;
  const char* rule;
};
constexpr PlaneShape planeShapes[] = {
    {NDIlib_FourCC_video_type_UYVA, 3, 1, 1, 2, false, "a UYVA frame is a (3 * rows, columns) uint8 array"},
    {NDIlib_FourCC_video_type_NV12, 3, 2, 1, 1, true,
     "an NV12 frame is a (rows * 3 / 2, columns) uint8 array"},
    {NDIlib_FourCC_video_type_I420, 3, 2, 1, 1, true,
     "an I420 frame is a (rows * 3 / 2, columns) uint8 array"},
    {NDIlib_FourCC_video_type_YV12, 3, 2, 1, 1, true,
     "a YV12 frame is a (rows * 3 / 2, columns) uint8 array"},
    {NDIlib_FourCC_video_type_P216, 2, 1, 2, 1, false, "a P216 frame is a (2 * rows, columns) uint16 array"},
    {NDIlib_FourCC_video_type_PA16, 3, 1, 2, 1, false, "a PA16 frame is a (3 * rows, columns) uint16 array"},
};
}  // namespace

void NDISender::sendPlanes(const py::array& planes, uint32_t fourCC) {
  const PlaneShape* shape = nullptr;
  for (const PlaneShape& s : planeShapes)
    if (s.fourCC == fourCC) shape = &s;
  if (shape == nullptr) throw std::invalid_argument("not a planar FourCC");
  const char wantType = shape->sampleBytes == 2 ? 'H' : 'B';
  if (planes.dtype().char_() != wantType)
    throw py::type_error(std::string(shape->rule) + ", not " +
                         planes.dtype().attr("name").cast<std::string>());
  if (planes.ndim() != 2 || (planes.flags() & py::array::c_style) == 0)
    throw std::invalid_argument(std::string(shape->rule) + ", C-contiguous");
  const int64_t arrayRows = planes.shape(0), columns = planes.shape(1);
  const int64_t rows = arrayRows * shape->rowsDenominator / shape->rowsNumerator;
  if (rows * shape->rowsNumerator != arrayRows * shape->rowsDenominator || columns % 2 != 0 ||
      (shape->evenRows && rows % 2 != 0))
    throw std::invalid_argument(std::string(shape->rule) + " with an even number of columns" +
                                (shape->evenRows ? " and of rows" : ""));
  sendChecked(
      [&] {
        if (rows <= 0 || columns <= 0 || arrayRows > std::numeric_limits<int32_t>::max() / 2 / columns)
          return false;
        changeResolution(static_cast<int32_t>(columns), static_cast<int32_t>(rows));
        videoFrame.line_stride_in_bytes =
            static_cast<int32_t>(columns * shape->sampleBytes * shape->lineSamplesPerColumn);
        frameBytes = static_cast<int32_t>(arrayRows * columns * shape->sampleBytes);
        videoFrame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourCC);
        return true;
      },
      [&] { std::memcpy(videoFrame.p_data, planes.data(), static_cast<size_t>(frameBytes)); });
}

namespace {
// The utility's record of interleaved samples at full scale 1.0.
template <typename Record, typename Sample>
Record interleavedRecord(int sampleRate, size_t channels, size_t count, Sample* data) {
  Record frame;
  frame.sample_rate = sampleRate;
  frame.no_channels = static_cast<int>(channels);
  frame.no_samples = static_cast<int>(count);
  frame.timecode = NDIlib_send_timecode_synthesize;
  frame.reference_level = 0;
  frame.p_data = data;
  return frame;
}
}  // namespace

void NDISender::setColorInfo(const std::optional<ColorInfo>& info) {
  std::string element = info ? colorInfo::element(*info) : std::string();
  const std::unique_lock<std::mutex> lock = lockHoldingInterpreter(operationMutex);
  colorChoice = std::move(element);
}

void NDISender::sendAudioInterleaved(const py::array& samples, int sampleRate) {
  const std::unique_lock<std::mutex> lock = lockHoldingInterpreter(audioMutex);
  if (!source || isClosed) return;
  std::optional<SendSource::Use> use;
  withoutInterpreterLock([&] { use.emplace(*source); });
  if (!use->instance()) return;
  const auto count = static_cast<size_t>(samples.shape(0));
  const auto channels = static_cast<size_t>(samples.shape(1));
  const bool wide = samples.dtype().char_() == 'i';
  // Copied through the strides, so with the interpreter lock held.
  interleavedBuffer.resize((count * channels * (wide ? 4 : 2) + 3) / 4);
  auto* narrow = reinterpret_cast<int16_t*>(interleavedBuffer.data());
  for (size_t i = 0; i < count; ++i)
    for (size_t c = 0; c < channels; ++c) {
      const void* at = static_cast<const char*>(samples.data()) +
                       static_cast<py::ssize_t>(i) * samples.strides(0) +
                       static_cast<py::ssize_t>(c) * samples.strides(1);
      if (wide)
        std::memcpy(&interleavedBuffer[i * channels + c], at, 4);
      else
        std::memcpy(&narrow[i * channels + c], at, 2);
    }
  withoutInterpreterLock([&] {
    if (wide) {
      const auto frame = interleavedRecord<NDIlib_audio_frame_interleaved_32s_t>(sampleRate, channels, count,
                                                                                 interleavedBuffer.data());
      NDIlib_util_send_send_audio_interleaved_32s(use->instance(), &frame);
    } else {
      const auto frame =
          interleavedRecord<NDIlib_audio_frame_interleaved_16s_t>(sampleRate, channels, count, narrow);
      NDIlib_util_send_send_audio_interleaved_16s(use->instance(), &frame);
    }
    use.reset();
  });
}

template <typename Check, typename Copy>
void NDISender::sendChecked(Check&& check, Copy&& copy) {
  const std::unique_lock<std::mutex> lock = lockHoldingInterpreter(operationMutex);
  if (!source || isClosed) return;
  // A send a Ctrl-C left waiting for its turn still reads the buffer.
  waitForPacedSend();
  // Taken without the interpreter lock: a replacement in progress may be
  // waiting for a Use whose holder needs that lock.
  std::unique_ptr<SendSource::Use> use;
  withoutInterpreterLock([&] { use = std::make_unique<SendSource::Use>(*source); });
  NDIlib_send_instance_t sendInstance = use->instance();
  if (!sendInstance) return;
  const Geometry previous = geometry();
  if (!check()) return;

  // The library may still read the other buffer, the last frame's, until
  // the send below; this one it let go of when that frame was sent. So
  // with its colour element.
  colorElements[filling] = colorChoice;
  videoFrame.p_metadata = colorElements[filling].empty() ? nullptr : colorElements[filling].c_str();
  if (!fitBuffer()) {
    setGeometry(previous);
    return;
  }
  // Reads the caller's array, so with the interpreter lock held.
  copy();
  // The frame is the sender's own now; other Python threads run while the
  // library paces.
  if (pacedBeyondASlice()) {
    // The library holds the call to the frame's turn, which may be seconds
    // away: the call goes on a thread of its own, with the Use, and this
    // thread waits for it in slices so that Ctrl-C ends the wait at once.
    NDIlib_video_frame_v2_t* frame = &videoFrame;
    std::shared_ptr<SendSource::Use> held(std::move(use));
    try {
      withoutInterpreterLock([&] {
        pacedSend.start([frame, held]() mutable {
          NDIlib_send_send_video_async_v2(held->instance(), frame);
          held.reset();
        });
      });
      filling ^= 1;
      waitForPacedSend();
      return;
    } catch (const std::system_error&) {
      // No thread: the call is made here, as at a fast rate.
    }
    withoutInterpreterLock([&] {
      NDIlib_send_send_video_async_v2(sendInstance, &videoFrame);
      held.reset();
    });
    filling ^= 1;
    return;
  }
  withoutInterpreterLock([&] {
    NDIlib_send_send_video_async_v2(sendInstance, &videoFrame);
    use.reset();
  });
  filling ^= 1;
}

bool NDISender::pacedBeyondASlice() const {
  if (!sendSettings.clock_video || videoFrame.frame_rate_N <= 0 || videoFrame.frame_rate_D <= 0) return false;
  return 1000.0 * videoFrame.frame_rate_D / videoFrame.frame_rate_N > SlicedWait::sliceLength.count();
}

void NDISender::waitForPacedSend() {
  if (!pacedSend.pending()) return;
  SlicedWait::forever().run([&](const SlicedWait&) {
    bool returned = false;
    withoutInterpreterLock([&] { returned = pacedSend.waitFor(SlicedWait::sliceLength.count()); });
    return returned;
  });
  withoutInterpreterLock([&] { pacedSend.finish(); });
}

void NDISender::sendAudio(const AudioArray& planes, int sampleRate) {
  const std::unique_lock<std::mutex> lock = lockHoldingInterpreter(audioMutex);
  if (!source || isClosed) return;
  std::optional<SendSource::Use> use;
  withoutInterpreterLock([&] { use.emplace(*source); });
  if (!use->instance()) return;
  const auto channels = static_cast<size_t>(planes.shape(0));
  const auto samples = static_cast<size_t>(planes.shape(1));
  audioBuffer.resize(channels * samples);
  // Read through the strides, so with the interpreter lock held.
  const auto view = planes.unchecked<2>();
  for (size_t c = 0; c < channels; ++c)
    for (size_t i = 0; i < samples; ++i)
      audioBuffer[c * samples + i] = view(static_cast<py::ssize_t>(c), static_cast<py::ssize_t>(i));
  NDIlib_audio_frame_v2_t audio;
  audio.sample_rate = sampleRate;
  audio.no_channels = static_cast<int>(channels);
  audio.no_samples = static_cast<int>(samples);
  audio.timecode = NDIlib_send_timecode_synthesize;
  audio.p_data = audioBuffer.data();
  audio.channel_stride_in_bytes = static_cast<int>(samples * sizeof(float));
  withoutInterpreterLock([&] {
    NDIlib_send_send_audio_v2(use->instance(), &audio);
    use.reset();
  });
}

void NDISender::sendMetadata(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument("metadata text must not contain a NUL character");
  if (!source || isClosed) return;
  NDIlib_metadata_frame_t metadata;
  metadata.length = static_cast<int>(std::min<size_t>(text.size() + 1, INT32_MAX));
  metadata.timecode = NDIlib_send_timecode_synthesize;
  metadata.p_data = const_cast<char*>(text.c_str());
  withoutInterpreterLock([&] {
    SendSource::Use use(*source);
    if (use.instance()) NDIlib_send_send_metadata(use.instance(), &metadata);
  });
}

template <typename Waited>
bool NDISender::waitInSlices(double timeoutSeconds, Waited&& waited) {
  bool closed = false, first = true;
  SlicedWait::within(timeoutSeconds).run([&](const SlicedWait& wait) {
    if (!source || isClosed) return closed = true;
    bool done = false;
    const uint32_t waitMs = first ? 0 : wait.nextSliceMs();
    withoutInterpreterLock([&] {
      SendSource::Use use(*source);
      done = use.instance() == nullptr || waited(use.instance(), first, waitMs);
    });
    first = false;
    return done;
  });
  return !closed;
}

int NDISender::getConnectionCount(double timeoutSeconds) {
  int onEntry = 0, count = 0;
  waitInSlices(timeoutSeconds, [&](NDIlib_send_instance_t instance, bool first, uint32_t waitMs) {
    if (first) {
      onEntry = count = NDIlib_send_get_no_connections(instance, 0);
      return false;
    }
    // With none connected the library waits for a first one; otherwise
    // the count is looked at once a slice.
    count = NDIlib_send_get_no_connections(instance, onEntry == 0 ? waitMs : 0);
    if (count == onEntry && onEntry != 0) source->pause(waitMs);
    return count != onEntry;
  });
  return count;
}

NDIlib_tally_t NDISender::getTally(double timeoutSeconds) {
  NDIlib_tally_t tally;
  // The library says whether the tally changed since its last call: a change
  // no earlier call saw ends the wait at once.
  waitInSlices(timeoutSeconds, [&](NDIlib_send_instance_t instance, bool, uint32_t waitMs) {
    return NDIlib_send_get_tally(instance, &tally, waitMs);
  });
  return tally;
}

void NDISender::addMetadataHandler(const std::string& name, const MetadataHandler& handler) {
  if (!source || isClosed) return;
  source->metadataHandlers().add(name, handler);
  SendSource* inbox = source.get();
  metadataThread.start("NDISender", "metadata thread", [inbox] { inbox->receiveMetadata(); }, source);
}

void NDISender::removeMetadataHandler(const std::string& name) {
  if (source) source->metadataHandlers().remove(name);
}

bool NDISender::checkShape(int64_t rows, int64_t columns, int64_t channels) {
  // Frames without pixels or beyond the 32-bit frame size keep the geometry
  // the buffer was made for and are never sent.
  const bool sendable = rows > 0 && columns > 0 && columns <= std::numeric_limits<int32_t>::max() / 4 / rows;
  // sendAs may have left a stride of 2 bytes a pixel (UYVY) at this size.
  if (sendable && (columns != videoFrame.xres || rows != videoFrame.yres ||
                   videoFrame.line_stride_in_bytes != 4 * columns))
    changeResolution(static_cast<int32_t>(columns), static_cast<int32_t>(rows));
  if (channels != 3 && channels != 4) {
    classReport::line("NDISender", "source shape[2] must be 3 or 4.");
    return false;
  }
  if (!sendable) return false;
  videoFrame.FourCC = channels == 4 ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
  return true;
}

void NDISender::changeResolution(int32_t x, int32_t y) {
  videoFrame.xres = x;
  videoFrame.yres = y;
  videoFrame.line_stride_in_bytes = 4 * x;
  videoFrame.picture_aspect_ratio = static_cast<float>(x) / static_cast<float>(y);
  frameBytes = x * 4 * y;
}

// The buffer follows the resolution once a frame is to be copied into it, so a
// frame refused for its channel count allocates nothing.
bool NDISender::fitBuffer() {
  if (bufferBytes[filling] != frameBytes) {
    void* block = std::realloc(buffers[filling], static_cast<size_t>(frameBytes));
    if (!block) {
      classReport::bareLine("allocation error");
      return false;
    }
    buffers[filling] = static_cast<uint8_t*>(block);
    bufferBytes[filling] = frameBytes;
  }
  videoFrame.p_data = buffers[filling];
  return true;
}

void NDISender::copyFrame(const FrameArray& frame) {
  uint8_t* dst = videoFrame.p_data;
  const int64_t rows = videoFrame.yres, columns = videoFrame.xres;
  const int channels = videoFrame.FourCC == NDIlib_FourCC_video_type_BGRA ? 4 : 3;
  const uint8_t* src = frame.data();
  const py::ssize_t* strides = frame.strides();
  const pybind11::ssize_t pixelStride = strides[1], channelStride = strides[2];
  if (pixelStride == channels && channelStride == 1 && (frame.flags() & py::array::c_style)) {
    if (channels == 4)
      kestrel::pixel::copyBGRA(src, static_cast<uint32_t>(4 * columns), dst, static_cast<uint32_t>(columns),
                               static_cast<uint32_t>(rows));
    else
      kestrel::pixel::expandBGR2BGRX(src, dst, static_cast<size_t>(rows * columns));
  } else if (pixelStride == channels && channelStride == 1) {
    // Rows of packed pixels any distance apart (a crop, a row step, reversed rows).
    for (int64_t i = 0; i < rows; ++i) {
      const uint8_t* row = src + i * strides[0];
      uint8_t* dstRow = dst + i * 4 * columns;
      if (channels == 4)
        std::memcpy(dstRow, row, static_cast<size_t>(4 * columns));
      else
        kestrel::pixel::expandBGR2BGRX(row, dstRow, static_cast<size_t>(columns));
    }
  } else if (channels == 3 && pixelStride == 3 && channelStride == -1) {
    kestrel::pixel::copyReversedChannels(src, strides[0], 3, dst, static_cast<uint32_t>(columns),
                                         static_cast<uint32_t>(rows));
  } else if (channels == 4 && pixelStride == 4 && channelStride == -1) {
    kestrel::pixel::copyReversedChannels(src, strides[0], 4, dst, static_cast<uint32_t>(columns),
                                         static_cast<uint32_t>(rows));
  } else if (channels == 3 && pixelStride == 4 && channelStride == 1) {
    kestrel::pixel::copyBGRA2BGRX(src, strides[0], dst, static_cast<uint32_t>(columns),
                                  static_cast<uint32_t>(rows));
  } else {
    kestrel::pixel::copyStridedView(src, strides[0], pixelStride, channelStride,
                                    static_cast<uint32_t>(channels), dst, static_cast<uint32_t>(columns),
                                    static_cast<uint32_t>(rows));
  }
}

NDISender::Geometry NDISender::geometry() const {
  return {videoFrame.xres, videoFrame.yres, videoFrame.line_stride_in_bytes, videoFrame.picture_aspect_ratio,
          frameBytes};
}

void NDISender::setGeometry(const Geometry& geometry) {
  videoFrame.xres = geometry.xres;
  videoFrame.yres = geometry.yres;
  videoFrame.line_stride_in_bytes = geometry.strideBytes;
  videoFrame.picture_aspect_ratio = geometry.aspectRatio;
  frameBytes = geometry.frameBytes;
}

void NDISender::applyFailover(NDIlib_send_instance_t instance) {
  if (!instance) return;
  NDIlib_source_t failover;
  failover.p_ndi_name = failoverName.c_str();
  failover.p_url_address = nullptr;
  NDIlib_send_set_failover(instance, &failover);
}

void NDISender::setFailover(const std::string& name) {
  if (name.find('\0') != std::string::npos)
    throw std::invalid_argument("a source name must not contain a NUL character");
  // Taking the operation mutex may wait for a send in progress.
  withoutInterpreterLock([&] {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (isClosed || !source) return;
    failoverName = name;
    SendSource::Use use(*source);
    applyFailover(use.instance());
  });
}
