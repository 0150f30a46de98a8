// NDISender: publishes one NDI source and sends NumPy images, audio and
// metadata to it; hands the metadata that receivers send to handlers.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held. Every operation that waits (for the
// library, which paces send at the frame rate; for another operation; for a
// change of tally or connections) gives it up meanwhile. One mutex serialises
// the video operations and those that replace the source (send, setName,
// setClocked, setFrameRate, close); audio has a mutex of its own; the other
// operations use the source at the same time, through SendSource's gate. No
// thread waits for any of these while holding the interpreter lock, since
// their holders may be waiting for that lock to read the caller's array.
//
// The pixel buffers: two, owned by the sender, filled in turn. The library
// may read the buffer of a frame until the next asynchronous send on the same
// instance (it copies the frame off the caller's thread meanwhile), so a
// frame is converted into the other buffer, which the library let go of when
// the frame before was sent: the conversion of one frame overlaps the
// library's copy of the last, and no send waits for the library.
// Destroying the send instance (setName, destruction) waits only for the
// library to let go of the last frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ColorInfo.h"
#include "FrameTypes.h"
#include "NDIlib.h"
#include "PacedCall.h"
#include "ReceiveThread.h"
#include "SendSource.h"

class NDISender {
 public:
  // Initialises the library and publishes a source under the name (up to
  // its first NUL character). When the library cannot be initialised or no
  // source can be created, the sender exists but sends nothing. Does not
  // block on the network.
  explicit NDISender(const std::string& name);
  // close().
  ~NDISender();
  NDISender(const NDISender&) = delete;
  NDISender& operator=(const NDISender&) = delete;

  // Sends a rows x columns x 3 (BGR) or x 4 (BGRA) array of any strides as one
  // frame. Refuses, with one line on standard error at every call (the
  // caller's own mistake, so never thinned out), arrays without 3
  // dimensions or with another channel count; silently drops arrays with no
  // pixels or of more than 2147483647 frame bytes, and everything while there
  // is no send instance. Copies the pixels with the interpreter lock held,
  // then gives it up for the library's call, which returns once the frame is
  // queued and the caller paced. Waits for another thread's send or setName
  // on this sender with the lock given up.
  void send(const FrameArray& frame);
  // Sends the array's bytes as they are as one frame of that FourCC: rows x
  // columns x 4 for BGRX, BGRA, RGBX and RGBA, x 2 for UYVY (an even number
  // of columns), each row's pixels packed (any row stride). Throws
  // std::invalid_argument for any other shape or layout; otherwise as send.
  void sendAs(const FrameArray& frame, uint32_t fourCC);
  // Sends one picture of a planar or alpha FourCC from a C-contiguous 2-D
  // array of its planes as they lie: (3 * rows, columns) uint8 for UYVA
  // (the UYVY rows, each two array rows, then alpha), (rows * 3 / 2,
  // columns) uint8 for NV12, I420 and YV12, (2 * rows, columns) uint16 for
  // P216 and (3 * rows, columns) for PA16. Throws pybind11::type_error for
  // another dtype, std::invalid_argument for another shape or layout (odd
  // columns; odd rows for 4:2:0); otherwise as send.
  void sendPlanes(const pybind11::array& planes, uint32_t fourCC);
  // The colour element (ColorInfo) every video frame carries from the next
  // send on; none: no element. Throws std::invalid_argument as
  // colorInfo::element does.
  void setColorInfo(const std::optional<ColorInfo>& info);
  // Replaces the source by one under the new name (the old one goes first).
  // The name reaches the library up to its first NUL character. Gives the
  // interpreter lock up for the whole of its work.
  void setName(const std::string& name);
  // Replaces the source by one in `groups` (comma-separated; empty:
  // "public"), as setName does.
  void setGroups(const std::string& groups);
  // Stops the metadata thread (waiting for it with the interpreter lock given
  // up; inside a metadata handler it only tells the thread to end),
  // destroys the send instance once no operation uses it, releases the
  // buffers and the library's use, and drops the metadata handlers. After
  // it every operation does nothing (the waits return at once). Idempotent.
  void close();
  bool closed() const { return isClosed; }
  // Whether a source is published: false when the library or the send
  // instance could not be made (the library's line said why), or once closed.
  bool isUsable();

  // The rate stamped on the video frames and, while clocked, the pace of
  // send. Throws std::invalid_argument unless both are positive.
  void setFrameRate(int numerator, int denominator);
  // Whether the library paces send (and sendAudio); a change replaces the
  // source by one created with the new clocking, as setName does.
  void setClocked(bool on);

  // The receivers connected now; with a positive timeout (seconds, may be
  // infinite) waits up to that long for the count to differ from the one on
  // entry. The tally of the receivers now (program, preview); with a
  // positive timeout waits up to that long for a change that no earlier
  // call saw. Both wait in slices of at most 50 ms, handling pending signals
  // between them. Throw std::invalid_argument for a negative or NaN timeout.
  int getConnectionCount(double timeoutSeconds);
  NDIlib_tally_t getTally(double timeoutSeconds);

  // Sends `channels` planes of `samples` float32 samples (the caller's
  // array, read under the interpreter lock through its strides) as one
  // audio frame; the library paces it while clocked. Arguments are checked
  // by the bindings.
  void sendAudio(const AudioArray& planes, int sampleRate);
  // Sends int16 or int32 samples of shape (samples, channels), interleaved,
  // full scale as float 1.0, through the library's interleaved-audio send.
  // Read under the interpreter lock; the arguments are checked by the bindings.
  void sendAudioInterleaved(const pybind11::array& samples, int sampleRate);
  // Sends the text to every connected receiver. Throws
  // std::invalid_argument for a text that holds a NUL character.
  void sendMetadata(const std::string& text);
  // The first add starts the metadata thread. Callable from a handler.
  void addMetadataHandler(const std::string& name, const MetadataHandler& handler);
  void removeMetadataHandler(const std::string& name);

  // The source this sender's receivers move to while it is gone, by the
  // name a finder lists (empty: none); kept for every source this sender
  // creates. Gives the interpreter lock up for the library call.
  void setFailover(const std::string& name);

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
  // The work of send and sendAs: check() sets the frame's geometry (false:
  // nothing to send), copy() fills the sender's buffer from the caller's array.
  template <typename Check, typename Copy>
  void sendChecked(Check&& check, Copy&& copy);
  Geometry geometry() const;
  void setGeometry(const Geometry& geometry);

  template <typename Waited>
  bool waitInSlices(double timeoutSeconds, Waited&& waited);
  // Whether the library may hold a send longer than a slice: clocked, and a
  // frame period longer than a slice.
  bool pacedBeyondASlice() const;
  // Waits for pacedSend in slices, without the interpreter lock, handling
  // signals between them; throws error_already_set (KeyboardInterrupt).
  void waitForPacedSend();

  // Held by the video and source operations for all their work; see the
  // header comment.
  std::mutex operationMutex;
  std::mutex audioMutex;
  std::atomic<bool> castNoted{false};

  // Null when the library could not be initialised.
  std::shared_ptr<SendSource> source;
  ReceiveThread metadataThread;
  bool isClosed = false;
  int32_t frameBytes = 0;
  NDIlib_video_frame_v2_t videoFrame;
  // The planes of the last audio frame, packed; under audioMutex.
  std::vector<float> audioBuffer;
  NDIlib_send_create_t sendSettings;
  std::string senderName;
  // Comma-separated; empty means the library's default ("public").
  std::string senderGroups;
  // Two buffers from the system allocator, owned here, of bufferBytes bytes,
  // filled in turn: videoFrame.p_data is buffers[filling] once fitBuffer()
  // made it fit; the library may still read the other until the next send.
  uint8_t* buffers[2] = {nullptr, nullptr};
  int32_t bufferBytes[2] = {0, 0};
  int filling = 0;
  // The library's send of the frame in flight when it may hold the caller
  // longer than a slice (a clocked slow rate); a Ctrl-C during the wait
  // leaves it running, and the next video operation waits for it first.
  PacedCall pacedSend;
  // setColorInfo's element, and the one each buffer's frame points at; under operationMutex.
  std::string colorChoice;
  std::string colorElements[2];
  // The interleaved samples of the last such audio frame; under audioMutex.
  std::vector<int32_t> interleavedBuffer;
  // setFailover's choice; under operationMutex.
  std::string failoverName;
  void applyFailover(NDIlib_send_instance_t instance);
};
