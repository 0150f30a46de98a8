// NDIReceiver: finds NDI sources, connects to one and receives its video,
// audio and metadata on a thread of its own: video into two alternating frame
// arrays, every kind to the handlers registered for it.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held, and none of them waits for the
// receive thread, or for a mutex the receive thread holds while it waits for
// the interpreter lock, while holding it. Operations that wait give the lock
// up in short slices and handle pending signals between them (Ctrl-C raises
// KeyboardInterrupt in the main thread).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameReceiver.h"
#include "FrameTypes.h"
#include "NDIlib.h"
#include "ReceiveThread.h"
#include "SyncedCapture.h"

class NDIReceiver {
 public:
  // Acquires the NDI library and creates a finder; without either the
  // receiver exists but can neither list nor receive. Throws the Python error
  // of NumPy if the frame arrays cannot be made.
  NDIReceiver();
  // As close(), but a walk over the handlers in progress (the receiver
  // destroyed inside a handler) still calls the handlers after it.
  ~NDIReceiver();
  NDIReceiver(const NDIReceiver&) = delete;
  NDIReceiver& operator=(const NDIReceiver&) = delete;

  // Stops the receive thread and waits for it with the interpreter lock given
  // up, destroys the finder and every connection, gives the library's use
  // back and drops every handler. On the receive thread itself (inside a
  // handler) it only tells the thread to end: it ends after that step, calls
  // no further handler, and is joined by the next receiver constructed or
  // closed (or at interpreter exit). Idempotent.
  void close();
  bool closed() const { return isClosed; }
  // Whether the library started and made the finder; false once closed.
  bool isUsable() const { return !isClosed && finder != nullptr; }

  // Waits, in passes of up to 1000 ms with the interpreter lock given up,
  // until a source is visible, then returns every visible name. Pending
  // signals are handled between passes (Ctrl-C raises KeyboardInterrupt).
  // Without a finder, or once closed, returns an empty list at once.
  std::vector<std::string> getSourceList();
  // The names visible now; with a positive timeout (seconds, may be
  // infinite) waits up to that long for at least one, in slices of at most
  // 50 ms with the interpreter lock given up and signals handled between
  // them. Like getSourceList, it caches the list for setSource. Without a
  // finder, or once closed, returns an empty list at once. Throws
  // std::invalid_argument for a negative or NaN timeout.
  std::vector<std::string> findSources(double timeoutSeconds);
  // Connects to the first source of the last list whose name is exactly
  // `name` and receives from it; a connection it replaces is destroyed once
  // the receive thread has let go of it. False once closed. Throws
  // std::runtime_error ("thread constructor failed: ...") when no thread can
  // be started.
  bool setSource(const std::string& name);
  // Lists from now on the sources of `groups` (comma-separated; empty:
  // "public") with a new finder; the old one goes once no call uses it. A
  // connection made stays. Gives the interpreter lock up while it works.
  void setGroups(const std::string& groups);
  // The front array itself, no copy; does not block. It keeps its pixels
  // through the next video frame and is written in place (and may be
  // reshaped) by the one after, unless its holder made it read-only or pins
  // it where NumPy refuses the resize: then a new array takes its place and
  // the holder's stays untouched.
  FrameArray getCurrentFrame() const;
  // A video frame newer than the last one read() returned, as an array the
  // caller owns (FrameReceiver::read); None on timeout (seconds; negative:
  // no limit) and once closed. Waits with the interpreter lock given up.
  pybind11::object read(double timeoutSeconds, const pybind11::object& out);
  // The same as a future of the running asyncio loop.
  pybind11::object readAsync(double timeoutSeconds, const pybind11::object& out);
  // The next audio frame since the first call (FrameReceiver::readAudio).
  pybind11::object readAudio(double timeoutSeconds);
  // The facts of the frame in the front array; none before the first frame.
  std::optional<FrameInfo> getFrameInfo() const { return state->currentInfo(); }
  // The counts now; gives the interpreter lock up while it asks the library.
  // `unreachable` once the source set has had no connection for this long
  // while the finder lists it (the library says why on standard error, once;
  // the receive step sees a connection at least once a second).
  static constexpr double unreachableAfterSeconds = 2.0;
  ReceiveStats getStats();
  // The name of the source of the last successful setSource; none before.
  const std::optional<std::string>& sourceName() const { return connectedName; }

  // Table changes count from the next frame on; callable from a handler.
  // Once closed, adding drops the handler at once.
  void addHandler(const std::string& name, const FrameHandler& handler);
  void removeHandler(const std::string& name);
  void addAudioHandler(const std::string& name, const AudioHandler& handler);
  void removeAudioHandler(const std::string& name);
  void addMetadataHandler(const std::string& name, const MetadataHandler& handler);
  void removeMetadataHandler(const std::string& name);

  // Sends the text to the source of the newest connection; false when there
  // is none (or closed) or the library refused it. Throws
  // std::invalid_argument for a text that holds a NUL character. Gives the
  // interpreter lock up for the library call.
  bool sendMetadata(const std::string& text);
  // Kept for every later connection (in place of both on) and given to the
  // connections there are now. Gives the interpreter lock up for the calls.
  void setTally(bool onProgram, bool onPreview);
  // Frames of the planar FourCCs and UYVY as they arrive (the connection
  // asks for the sender's own format) instead of converted to BGR(A); the
  // connection is made again when it changes, as for setBandwidth.
  void setNativeFormat(bool on);
  bool nativeFormat() const { return nativeChoice; }
  void setChannelOrder(ChannelOrder order) {
    state->setChannelOrder(order);
    syncedOrder = order;
  }

  // The frame-synced form (SyncedCapture): never waits. A copy of the frame
  // nearest now (none before the first), and exactly `samples` of audio at
  // `sampleRate` Hz in `channels` channels. The first call opens a second
  // connection to the source, kept until the next setSource or close; until
  // that connection has a frame, a copy of the receiver's own frame of the
  // source stands in for it (copied with the interpreter lock held, since
  // the receive thread writes that array once it is the back one).
  std::optional<FrameArray> captureSynced();
  AudioArray captureSyncedAudio(int sampleRate, int channels, int samples) {
    return synced.audio(sampleRate, channels, samples);
  }
  // Kept for every later connection; a different choice while connected
  // connects again to the same source with it.
  void setBandwidth(NDIlib_recv_bandwidth_e bandwidth);

 private:
  // Names and URLs are copied out of the finder: its records are invalidated
  // by the next refresh, which runs without the interpreter lock.
  struct SourceRecord {
    std::string name;
    std::string url;
  };
  // The finder and the library share it needs, held by shared_ptr: a call
  // that waits on it without the interpreter lock keeps it alive through a
  // close() in another thread. Its mutex serialises the reads of its list.
  struct Finder {
    NDIlib_find_instance_t handle = nullptr;
    std::shared_ptr<void> libraryUse;
    std::mutex listMutex;
    ~Finder() { NDIlib_find_destroy(handle); }
  };

  void closeNow(bool stopWalk);
  // A finder of `groups` (empty: the library's default); null when the
  // library refuses one. Without the interpreter lock.
  std::shared_ptr<Finder> makeFinder(const std::string& groups);
  bool createNDIReceive(const SourceRecord& record);
  void startReceive();
  void stopReceive();
  // The finder's list now, copied. Without the interpreter lock.
  static std::vector<SourceRecord> currentSources(Finder& finder);
  std::vector<std::string> cacheSources(std::vector<SourceRecord>&& visible);
  template <typename Handler>
  void addTo(HandlerTable<Handler>& table, const std::string& name, const Handler& handler);

  // Declared first so that it goes last: it holds the library's use.
  std::shared_ptr<FrameReceiver> state;
  std::vector<SourceRecord> sources;
  ReceiveThread receiveThread;
  std::shared_ptr<Finder> finder;
  std::optional<std::string> connectedName;
  // The source of the newest connection, for a connection made again.
  std::optional<SourceRecord> connectedRecord;
  NDIlib_recv_bandwidth_e bandwidthChoice = NDIlib_recv_bandwidth_highest;
  bool nativeChoice = false;
  std::optional<NDIlib_tally_t> tallyChoice;
  bool isClosed = false;
  // The frame-synced form's connection and its channel order.
  SyncedCapture synced;
  ChannelOrder syncedOrder = ChannelOrder::asDelivered;
  // The sequence of the last frame before the last setSource: a front frame
  // after it is of the source connected now.
  uint64_t sequenceBeforeSource = 0;
};
