// FrameReceiver: the part of a receiver that its receive thread works on — the
// receive connection, the two frame arrays, the handler table and the capture
// step.
//
// Ownership: held by shared_ptr, co-owned by the NDIReceiver and by its receive
// thread, so that a receiver destroyed on its own receive thread (its last
// reference dropped inside a handler) leaves the thread a live object to finish
// its step on. It owns one use of the NDI library (LibraryUsers) and every
// receive connection it was given; both are released in its destructor, after
// the last frame. Whoever drops the last reference must hold the interpreter
// lock: the frame arrays and the handlers are Python objects.
//
// Threads: operations marked "Python thread" need the interpreter lock and
// never wait for the receive thread; threadBody() is the receive thread, which
// takes the interpreter lock only in small named scopes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "FrameTypes.h"
#include "HandlerTable.h"
#include "NDIlib.h"

class FrameReceiver {
 public:
  // Both frame arrays start as empty one-dimensional arrays; then acquires
  // the NDI library (libraryUp() tells whether that worked). Throws
  // error_already_set, having touched no library, if NumPy fails. Python thread.
  FrameReceiver();
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  bool libraryUp() const { return libraryAcquired; }

  // Replaces both arrays by zero-filled (rows, columns, channels) arrays.
  // Python thread, before receiving; throws error_already_set if NumPy fails.
  void makeFrames(ssize_t rows, ssize_t columns, ssize_t channels);

  // Takes ownership of a new receive connection. While the receive thread
  // runs, the connection is handed over between two capture steps and the one
  // it replaces is destroyed there; otherwise it replaces the current one at
  // once. Python thread; does not block on the receive thread.
  void useConnection(NDIlib_recv_instance_t connection);

  // The front array, a new reference. Python thread; the exchange of the
  // arrays happens under the interpreter lock, so the result is the front
  // array from before or from after an exchange, never a torn one.
  FrameArray currentFrame() const { return frontFrame; }

  HandlerTable& handlers() { return handlerTable; }

  // Set while the receive thread is to go on; the thread reads it before
  // every step.
  std::atomic<bool> receiving{false};

  // The receive thread's body: capture steps while `receiving` is set, then
  // the thread's reference is dropped under the interpreter lock. Started
  // without the lock; never throws.
  static void threadBody(std::shared_ptr<FrameReceiver> self);

  // One capture step: wait up to 1000 ms for a frame; for a video frame fill
  // the back array, exchange the arrays and call the handlers. Receive thread,
  // without the interpreter lock; never throws.
  void receive();

 private:
  void adoptPendingConnection();
  void captureVideo(NDIlib_video_frame_v2_t& video);
  bool prepareBackFrame(ssize_t rows, ssize_t columns, ssize_t channels, uint8_t*& dstPixels);
  void callHandlers();

  // Touched under the interpreter lock only. Made before the library is
  // acquired: when NumPy fails, construction throws with no use to release.
  FrameArray frontFrame;
  FrameArray backFrame;

  const bool libraryAcquired;
  const std::map<uint32_t, int> channelsByFourCC;
  HandlerTable handlerTable;

  // The receive thread's connection; replaced only by that thread once it
  // runs (from pendingInstance), or by useConnection before it starts.
  NDIlib_recv_instance_t receiveInstance = nullptr;
  std::mutex pendingMutex;
  NDIlib_recv_instance_t pendingInstance = nullptr;
};
