#include "HandedOut.h"

namespace kestrel::ndi {

void HandedOut::add(FrameRef buffer) {
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::move(buffer));
}

void HandedOut::release(const void* address) {
  if (!address) return;
  FrameRef released;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& buffer : held) {
    if (buffer->data() == address) {
      released = std::move(buffer);
      buffer = std::move(held.back());
      held.pop_back();
      return;
    }
  }
}

}  // namespace kestrel::ndi
