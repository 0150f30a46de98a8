// NDISender: publishes one NDI source and sends NumPy images to it.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held. send() and setName() give it up while
// they wait for the library (which paces send at the frame rate) and while
// they wait for each other: one mutex serialises the operations on a sender,
// and no thread waits for it while holding the interpreter lock, since its
// holder may be waiting for that lock to read the caller's array.
//
// The pixel buffer: one, owned by the sender. The library may read the buffer
// of a frame until the next asynchronous send on the same instance, so before
// the buffer is overwritten or reallocated a null frame is sent, which returns
// once the library has let go of it. (Two buffers filled in turn would spare
// that wait but measured slower: the library here copies the frame before
// returning, and a second buffer doubles the memory the copy runs through.)
// Destroying the send instance (setName, destruction) waits only for the
// library to let go of the last frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "FrameTypes.h"
#include "NDIlib.h"

class NDISender {
 public:
  // Initialises the library and publishes a source under the name. When the
  // library cannot be initialised or no source can be created, the sender
  // exists but sends nothing. Does not block on the network.
  explicit NDISender(const std::string& name);
  // Destroys the send instance (waiting for the library to release the last
  // frame), then the buffer, then its use of the library. Keeps the
  // interpreter lock; no other operation can be running, as each call holds
  // a reference to its sender.
  ~NDISender();
  NDISender(const NDISender&) = delete;
  NDISender& operator=(const NDISender&) = delete;

  // Sends a rows x columns x 3 (BGR) or x 4 (BGRA) array of any strides as one
  // frame. Refuses, with one line on standard error, arrays without 3
  // dimensions or with another channel count; silently drops arrays with no
  // pixels or of more than 2147483647 frame bytes, and everything while there
  // is no send instance. Copies the pixels with the interpreter lock held,
  // then gives it up for the library's call, which returns once the frame is
  // queued and the caller paced. Waits for another thread's send or setName
  // on this sender with the lock given up.
  void send(const FrameArray& frame);
  // Replaces the source by one under the new name (the old one goes first).
  // The name reaches the library up to its first NUL character. Gives the
  // interpreter lock up for the whole of its work.
  void setName(const std::string& name);
  // Says once per sender, on standard error, that an array of the element
  // type `elementType` (a NumPy dtype name) was cast to uint8 before send.
  // Any thread; does not block.
  void noteCast(const std::string& elementType);

 private:
  struct Geometry {
    int32_t xres;
    int32_t yres;
    int32_t strideBytes;
    float aspectRatio;
    int32_t frameBytes;
  };

  void initNDISend();
  bool checkShape(int64_t rows, int64_t columns, int64_t channels);
  void changeResolution(int32_t x, int32_t y);
  bool fitBuffer();
  void copyFrame(const FrameArray& frame);
  Geometry geometry() const;
  void setGeometry(const Geometry& geometry);

  // Held by send and setName for all their work; see the header comment.
  std::mutex operationMutex;
  std::atomic<bool> castNoted{false};

  bool libraryAcquired = false;
  int32_t frameBytes = 0;
  bool hasSendInstance = false;
  NDIlib_send_instance_t sendInstance = nullptr;
  NDIlib_video_frame_v2_t videoFrame;
  NDIlib_send_create_t sendSettings;
  std::string senderName;
  // videoFrame.p_data: memory from the system allocator, owned here, of
  // bufferBytes bytes; the library may still read it while frameInFlight.
  int32_t bufferBytes = 0;
  bool frameInFlight = false;
};
