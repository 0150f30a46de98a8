// FrameReceiver: the part of a receiver that its receive thread works on — the
// receive connection, the two frame arrays with the facts of their frames,
// the three handler tables (video, audio, metadata), the readers and the
// capture step. Its parts: the counts behind the receiver's statistics
// (ReceiveCounters), the audio kept for readAudio (AudioQueue) and the table
// of delivered FourCCs (DeliveredFormat). The thread itself belongs to
// ReceiveThread.
//
// Ownership: held by shared_ptr, co-owned by the NDIReceiver and by its receive
// thread, so that a receiver closed or destroyed on its own receive thread
// (inside a handler) leaves the thread a live object to finish its step on.
// It holds one share of the NDI library's use (LibraryUsers::share) and every
// receive connection it was given; shutdown() releases both, and so does the
// destructor. Whoever drops the last reference must hold the interpreter
// lock: the frame arrays and the handlers are Python objects.
//
// Threads: operations marked "Python thread" need the interpreter lock and
// never wait for the receive thread; receive() runs on the receive thread (or
// on one thread that stands in for it), which takes the interpreter lock only
// in small named scopes. connectionMutex guards the connections against
// their replacement; its holders never wait for the interpreter lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioQueue.h"
#include "ColorInfo.h"
#include "DeliveredFormat.h"
#include "FrameTypes.h"
#include "HandlerTable.h"
#include "NDIlib.h"
#include "ReceiveCounters.h"

// What the library said of one delivered video frame, and when and as which
// one it was delivered.
struct FrameInfo {
  uint32_t fourCC = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t lineStrideBytes = 0;
  int32_t frameRateN = 0;
  int32_t frameRateD = 0;
  int64_t timecode = 0;
  int64_t timestamp = 0;
  // 1 for the first frame the receiver delivered.
  uint64_t sequence = 0;
  // steady_clock (CLOCK_MONOTONIC, as Python's time.monotonic) nanoseconds.
  int64_t deliveredAtNs = 0;
  // The FourCC the sender sent the frame as, when its library said; else 0.
  uint32_t sentFourCC = 0;
  // The array's colour channels: red first, else blue first.
  bool redFirst = false;
  // The colour element the frame carried (ColorInfo), if any.
  std::optional<ColorInfo> color;
};

// One reader waiting for a video frame newer than `after`. When the frame's
// shape is the one it expects, the capture step copies the converted frame
// into `destination` before the exchange, without the interpreter lock; a
// reader of any other shape is left to copy the front array after it.
struct FrameWaiter {
  uint64_t after = 0;
  uint8_t* destination = nullptr;  // null: nothing to copy into
  ssize_t rows = 0;
  ssize_t columns = 0;
  ssize_t channels = 0;
  // Set by the capture step under waitMutex: converted into, then filled
  // once the frame's facts are known.
  bool converted = false;
  bool filled = false;
  FrameInfo info;
  // An asynchronous reader that was cancelled or timed out: no copy.
  std::atomic<bool> abandoned{false};
};

// An asyncio reader: the future the capture step resolves in its loop, and
// the array it fills. Touched only under the interpreter lock.
struct AsyncFrameWaiter {
  FrameWaiter core;
  pybind11::object loop;
  pybind11::object future;
  pybind11::object timer;  // the loop's handle of the timeout, or None
  pybind11::array array;
  bool ownArray = true;  // false: the caller's out= array
};

class FrameReceiver : public std::enable_shared_from_this<FrameReceiver> {
 public:
  // Both frame arrays start as empty one-dimensional arrays; then takes a
  // share of the NDI library's use (libraryUp() tells whether that worked).
  // Throws error_already_set, having touched no library, if NumPy fails.
  // Python thread.
  FrameReceiver();
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  bool libraryUp() const { return libraryStarted; }
  // The share of the library's use, for what else of the receiver needs the
  // library (its finder). Python thread, before receiving.
  std::shared_ptr<void> libraryShare() const { return libraryUse; }

  // Replaces both arrays by zero-filled (rows, columns, channels) arrays.
  // Python thread, before receiving; throws error_already_set if NumPy fails.
  void makeFrames(ssize_t rows, ssize_t columns, ssize_t channels);
  // The arrays a new receiver holds before its first frame, as the first
  // version had them: 960 x 780, four channels, zeros.
  static constexpr ssize_t initialRows = 780, initialColumns = 960, initialChannels = 4;

  // Takes ownership of a new receive connection. The capture step takes it
  // up between two steps and destroys the one it replaces there, so a frame
  // always goes back on the connection that delivered it. Any thread; does
  // not block on the receive thread. After shutdown() the connection is
  // destroyed at once.
  void useConnection(NDIlib_recv_instance_t connection);

  // Runs `work` on the newest connection (the one given last) under
  // connectionMutex; false, and nothing run, when there is none. Any thread
  // without the interpreter lock.
  template <typename Work>
  bool withNewestConnection(Work&& work) {
    std::lock_guard<std::mutex> lock(connectionMutex);
    NDIlib_recv_instance_t newest = pendingInstance != nullptr ? pendingInstance : receiveInstance;
    if (newest == nullptr) return false;
    work(newest);
    return true;
  }

  // The front array, a new reference, and the facts of its frame (none before
  // the first frame). Python thread; the exchange of the arrays happens under
  // the interpreter lock, so the result is the front array from before or
  // from after an exchange, never a torn one.
  FrameArray currentFrame() const { return frontFrame; }
  std::optional<FrameInfo> currentInfo() const {
    if (frontInfo.sequence == 0) return std::nullopt;
    return frontInfo;
  }

  // A copy the caller owns of a video frame newer than the last one read()
  // returned: into `out` when given (uint8, C-contiguous, writeable, of the
  // frame's shape), else a new array. None when no such frame comes within
  // the timeout (seconds; negative: no limit), or once closed. Waits
  // without the interpreter lock in slices, handling signals between them.
  // Python thread; throws error_already_set (KeyboardInterrupt) and
  // std::invalid_argument for an `out` that does not fit the frame.
  pybind11::object read(double timeoutSeconds, const pybind11::object& out);
  // The same as an asyncio future of the running loop, resolved from the
  // capture step by loop.call_soon_threadsafe. Python thread.
  pybind11::object readAsync(double timeoutSeconds, const pybind11::object& out);
  // The next audio frame of those that arrived since the first call, as
  // (samples float32 (channels, samples), sample rate, timecode); None when
  // none comes within the timeout (negative: no limit) or once closed.
  // Waits as read() does. A reader that falls 200 frames behind loses the
  // oldest. Python thread.
  pybind11::object readAudio(double timeoutSeconds);
  // Wakes every reader to see that the receiver closed and resolves the
  // futures with None. Python thread.
  void wakeReaders();

  // Any thread without the interpreter lock; asks the library for its counts
  // under connectionMutex.
  ReceiveStats stats();

  // From the next video frame on. Any thread.
  void setChannelOrder(ChannelOrder order) { channelOrder.store(order); }
  // Whether frames of the planar FourCCs and UYVY keep the layout they
  // arrive in (the connection must ask for "fastest"): arrays of
  // (plane rows, row samples, bytes a sample), see NDIReceiver::setNativeFormat.
  // From the next video frame on. Any thread.
  void setNativeFormat(bool on) { nativeFormat.store(on); }

  HandlerTable<FrameHandler>& handlers() { return frameHandlers; }
  HandlerTable<AudioHandler>& audioHandlers() { return audioHandlerTable; }
  HandlerTable<MetadataHandler>& metadataHandlers() { return metadataHandlerTable; }

  // The capture step in progress is the last: it shuts down at its end.
  // Any thread.
  void endReceiving() { closing.store(true); }
  // And no handler is called from now on, not even the rest of a walk in
  // progress. Any thread.
  void stopHandlers() {
    handlersStopped.store(true);
    closing.store(true);
  }
  // Destroys every connection and gives the library's share back; after it
  // the capture step does nothing. Call when no capture step runs, or on the
  // receive thread itself. Without the interpreter lock; idempotent.
  void shutdown();
  // Drops every handler. Python thread.
  void clearHandlers();

  // One capture step: wait up to 1000 ms for a frame; for a video frame of a
  // delivered FourCC fill the back array, exchange the arrays and call the
  // frame handlers; an audio frame becomes a float32 array for the audio
  // handlers, a metadata frame a str for the metadata handlers. Receive
  // thread, with a Python thread state and without the interpreter lock;
  // never throws. A video frame of another FourCC, or one whose back array
  // cannot be made, is handed back, counted as skipped and changes nothing.
  // Once told to end (endReceiving, stopHandlers) it shuts down at its end.
  void receive();

 private:
  void adoptPendingConnection();
  void captureVideo(NDIlib_video_frame_v2_t& video);
  void captureAudio(NDIlib_audio_frame_v2_t& audio);
  void captureMetadata(NDIlib_metadata_frame_t& metadata);
  bool prepareBackFrame(ssize_t rows, ssize_t columns, ssize_t channels, uint8_t*& dstPixels);
  void destroyConnectionLocked(NDIlib_recv_instance_t connection);
  // A setSource since the step's connection was adopted: what it captured is the old source's.
  bool sourceChangedSinceAdopted();
  // The readers' part of a capture step, on the receive thread without the
  // interpreter lock: the frame converted into each waiting reader's array
  // of its shape (false when there is none), then the readers told, before
  // the front array is written. After the exchange (with the lock) the rest
  // are told and the asyncio readers resolved.
  using RowWriter = DeliveredFormat::RowKernel;
  bool convertForWaiters(const uint8_t* src, uint32_t srcStrideBytes, RowWriter writeRows, uint32_t width,
                         uint32_t height, ssize_t channels, bool hasPixels);
  // Counts the frame delivered and gives it to the readers it was converted
  // for; false, and nothing done, when a setSource came since the step's
  // connection was adopted.
  bool deliverToWaiters(FrameInfo& info);
  void frameExchanged(uint64_t sequence);
  // The reader's array for a frame it waited for, or a copy of the front
  // array; under the interpreter lock.
  pybind11::object readerResult(FrameWaiter& waiter, const pybind11::array& array, bool ownArray);
  // A copy of the front array into `out`, or a new array; the caller owns it.
  pybind11::object copyOfFront(const pybind11::object& out);
  void prepareWaiter(FrameWaiter& waiter, const pybind11::object& out, pybind11::array& array,
                     bool& ownArray);
  void addWaiter(FrameWaiter& waiter);
  void removeWaiter(FrameWaiter& waiter);
  // A copy of the audio frame for readAudio; receive thread, without the
  // interpreter lock.
  void queueAudio(const NDIlib_audio_frame_v2_t& audio, size_t strideBytes);
  // Drops an asyncio reader whose future is done. Python thread.
  void dropAsyncWaiter(const AsyncFrameWaiter* waiter);

  // Touched under the interpreter lock only, but for backInfo, which the
  // receive thread fills before the exchange. Made before the library is
  // acquired: when NumPy fails, construction throws with no use to release.
  std::atomic<bool> nativeFormat{false};
  FrameArray frontFrame;
  FrameArray backFrame;
  FrameInfo frontInfo;
  FrameInfo backInfo;

  // Given back by shutdown(), under connectionMutex.
  std::shared_ptr<void> libraryUse;
  const bool libraryStarted;
  HandlerTable<FrameHandler> frameHandlers;
  HandlerTable<AudioHandler> audioHandlerTable;
  HandlerTable<MetadataHandler> metadataHandlerTable;
  std::atomic<bool> closing{false};
  std::atomic<bool> handlersStopped{false};
  std::atomic<ChannelOrder> channelOrder{ChannelOrder::asDelivered};

  // The capture step's connection: replaced (from pendingInstance) and
  // destroyed only by that step or by shutdown(), both under
  // connectionMutex; the step reads it without the mutex.
  NDIlib_recv_instance_t receiveInstance = nullptr;
  std::mutex connectionMutex;
  NDIlib_recv_instance_t pendingInstance = nullptr;
  // Video frames the library dropped on connections destroyed since.
  int64_t droppedBefore = 0;
  // steadyNowNs() when the newest connection was last seen up, or was given.
  std::atomic<int64_t> connectedSeenNs{0};
  bool shutdownDone = false;
  // Connections given, and the count when the step adopted its own.
  uint64_t sourceChanges = 0;
  uint64_t adoptedChanges = 0;

  // The readers. lastRead: the sequence of the frame read() last returned,
  // under the interpreter lock. waitMutex guards the list and frontSequence
  // (the sequence of the front array, written under the interpreter lock
  // too); its holders never take the interpreter lock.
  uint64_t lastRead = 0;
  std::mutex waitMutex;
  std::condition_variable frameArrived;
  std::vector<FrameWaiter*> waiters;
  uint64_t frontSequence = 0;
  bool readersClosed = false;
  std::vector<std::shared_ptr<AsyncFrameWaiter>> asyncWaiters;
  // Audio for readAudio, from its first call on.
  AudioQueue audioQueue;

  // Counted on the receive thread, read by any.
  ReceiveCounters counters;
};
