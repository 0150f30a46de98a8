// A non-blocking pipe that wakes a poll(): notify() makes readFd() readable
// until drain(); close() ends it for good, which drain() then reports. Throws
// std::system_error when the pipe cannot be made. notify() and close() from
// any thread; drain() from the one polling.
#pragma once

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

class WakePipe {
 public:
  WakePipe();

  int readFd() const { return readEnd.get(); }
  void notify() const;
  // False once close() ran (the write end is gone).
  bool drain() const;
  void close() { writeEnd.reset(); }

 private:
  OwnedFd readEnd, writeEnd;
};

}  // namespace kestrel::ndi::discovery
