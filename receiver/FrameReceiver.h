// FrameReceiver: the part of a receiver that its receive thread works on — the
// receive connection, the two frame arrays, the handler table and the capture
// step. The thread itself belongs to ReceiveThread.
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
// never wait for the receive thread; receive() runs on the receive thread (or
// on one thread that stands in for it), which takes the interpreter lock only
// in small named scopes.
#pragma once

#include <cstdint>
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

  // Takes ownership of a new receive connection. The capture step takes it
  // up between two steps and destroys the one it replaces there, so a frame
  // always goes back on the connection that delivered it. Any thread; does
  // not block on the receive thread.
  void useConnection(NDIlib_recv_instance_t connection);

  // The front array, a new reference. Python thread; the exchange of the
  // arrays happens under the interpreter lock, so the result is the front
  // array from before or from after an exchange, never a torn one.
  FrameArray currentFrame() const { return frontFrame; }

  HandlerTable& handlers() { return handlerTable; }

  // One capture step: wait up to 1000 ms for a frame; for a video frame of a
  // delivered FourCC fill the back array, exchange the arrays and call the
  // handlers. Receive thread, with a Python thread state and without the
  // interpreter lock; never throws. A frame of another FourCC, or one whose
  // back array cannot be made, is handed back and changes nothing.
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
  HandlerTable handlerTable;

  // The capture step's connection, replaced only by that step (from
  // pendingInstance).
  NDIlib_recv_instance_t receiveInstance = nullptr;
  std::mutex pendingMutex;
  NDIlib_recv_instance_t pendingInstance = nullptr;
};
