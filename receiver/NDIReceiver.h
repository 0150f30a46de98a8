// NDIReceiver: finds NDI sources, connects to one and receives its video on a
// thread of its own into two alternating frame arrays.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held.
#pragma once

#include <string>
#include <vector>

#include "FrameTypes.h"

class NDIReceiver {
 public:
  NDIReceiver();
  ~NDIReceiver();
  NDIReceiver(const NDIReceiver&) = delete;
  NDIReceiver& operator=(const NDIReceiver&) = delete;

  std::vector<std::string> getSourceList();
  bool setSource(const std::string& name);
  FrameArray getCurrentFrame() const;
  void addHandler(const std::string& name, const FrameHandler& handler);
  void removeHandler(const std::string& name);

  // (the rest of the class belongs to the receiver's implementation)
};
