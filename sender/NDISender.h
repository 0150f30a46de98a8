// NDISender: publishes one NDI source and sends NumPy images to it.
//
// Public interface used by the bindings. Every public operation is called from
// Python with the interpreter lock held.
#pragma once

#include <string>

#include "FrameTypes.h"

class NDISender {
 public:
  explicit NDISender(const std::string& name);
  ~NDISender();
  NDISender(const NDISender&) = delete;
  NDISender& operator=(const NDISender&) = delete;

  void send(const FrameArray& frame);
  void setName(const std::string& name);

  // (the rest of the class belongs to the sender's implementation)
};
