// NDIReceiver: finds NDI sources, connects to one and receives its video on a
// thread of its own into two alternating frame arrays.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held, and none of them waits for the
// receive thread while holding it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameTypes.h"
#include "NDIlib.h"
#include "ReceiveThread.h"

class FrameReceiver;

class NDIReceiver {
 public:
  // Acquires the NDI library and creates a finder; without either the
  // receiver exists but can neither list nor receive. Throws the Python error
  // of NumPy if the frame arrays cannot be made.
  NDIReceiver();
  // Stops the receive thread and waits for it with the interpreter lock given
  // up; reached on the receive thread itself (inside a handler) it only stops
  // the thread, which then ends by itself and is joined by the next receiver
  // constructed (or at interpreter exit).
  ~NDIReceiver();
  NDIReceiver(const NDIReceiver&) = delete;
  NDIReceiver& operator=(const NDIReceiver&) = delete;

  // Waits, in passes of up to 1000 ms with the interpreter lock given up,
  // until a source is visible, then returns every visible name. Pending
  // signals are handled between passes (Ctrl-C raises KeyboardInterrupt).
  // Without a finder returns an empty list at once.
  std::vector<std::string> getSourceList();
  // Connects to the first source of the last list whose name is exactly
  // `name` and receives from it; a connection it replaces is destroyed once
  // the receive thread has let go of it. Throws std::runtime_error
  // ("thread constructor failed: ...") when no thread can be started.
  bool setSource(const std::string& name);
  // The front array itself, no copy; does not block. It keeps its pixels
  // through the next video frame and is written in place (and may be
  // reshaped) by the one after, unless its holder made it read-only or pins
  // it where NumPy refuses the resize: then a new array takes its place and
  // the holder's stays untouched.
  FrameArray getCurrentFrame() const;
  // Table changes count from the next frame on; callable from a handler.
  void addHandler(const std::string& name, const FrameHandler& handler);
  void removeHandler(const std::string& name);

 private:
  // Names and URLs are copied out of the finder: its records are invalidated
  // by the next refresh, which runs without the interpreter lock.
  struct SourceRecord {
    std::string name;
    std::string url;
  };
  struct FinderDestroy {
    void operator()(NDIlib_find_instance_type* finder) const { NDIlib_find_destroy(finder); }
  };

  bool createNDIReceive();
  void startReceive();
  void stopReceive();

  // Declared first so that it goes last: it holds the library's use.
  std::shared_ptr<FrameReceiver> state;
  std::vector<SourceRecord> sources;
  int32_t sourceIndex = -1;
  ReceiveThread receiveThread;
  std::unique_ptr<NDIlib_find_instance_type, FinderDestroy> finder;
  // Serialises refreshes of the finder between Python threads, each of which
  // gives the interpreter lock up for its passes.
  std::mutex finderMutex;
};
