/*
 * Holds back frames from each waiting id until a key frame comes, and limits how often waiting ids
 * can make a key due, all under one mutex.
 */
#include "KeyFrameRequests.h"

namespace kestrel::ndi {

void KeyFrameRequests::awaitKey(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex);
  waiters.insert(id);
}

void KeyFrameRequests::leave(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex);
  waiters.erase(id);
}

bool KeyFrameRequests::keyDue(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex);
  return !waiters.empty() && nowNs - lastKeyNs >= keySpacingNs;
}

void KeyFrameRequests::coded(bool key, int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex);
  if (key) lastKeyNs = nowNs;
}

bool KeyFrameRequests::forward(uint64_t id, bool key) {
  std::lock_guard<std::mutex> lock(mutex);
  // A key goes through to any id and ends its wait; erasing an absent id does nothing.
  if (key) return waiters.erase(id), true;
  return waiters.count(id) == 0;
}

bool KeyFrameRequests::waiting(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex);
  return waiters.count(id) != 0;
}

}  // namespace kestrel::ndi
