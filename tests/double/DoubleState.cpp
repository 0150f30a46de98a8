/*
 * Keeps the state shared by the scripted operations and the control functions. An operation gets
 * an entry from begin(), fills in its own results and passes it to log(), which numbers it and
 * wakes waiting threads. Nothing here locks, so callers hold the mutex throughout.
 */
#include "DoubleState.h"

#include <cstring>

DoubleState& DoubleState::get() {
  // Never destroyed: operations may still run from other threads at exit.
  static DoubleState* state = new DoubleState;
  return *state;
}

// Leaves the live handles, their source lists, the delivered and in-flight frames and the
// initialisation count alone, so objects opened before a reset stay usable after it.
void DoubleState::resetLocked() {
  initializeSucceeds = findCreateSucceeds = recvCreateSucceeds = sendCreateSucceeds = true;
  waitForSourcesResult = false;
  waitForSourcesMs = 20;
  captureWaitMs = 20;
  keepBytes = true;
  sendWaitMs = 0;
  queuedSources.clear();
  lastSources.clear();
  queuedCaptures.clear();
  recvTotalVideo = recvDroppedVideo = 0;
  recvConnections = 0;
  sendConnections = 0;
  sendTally = NDIlib_tally_t();
  sendTallyVersion = 0;
  sendTallySeen.clear();
  queuedSendMetadata.clear();
  calls.clear();
  texts.clear();
  blobs.clear();
}

ndidouble_call_t DoubleState::begin(const char* op, const void* handle, bool checkHandle) const {
  ndidouble_call_t call{};
  call.op = op;
  call.instance = reinterpret_cast<uintptr_t>(handle);
  if (checkHandle) {
    call.nullInstance = handle == nullptr;
    call.staleInstance = handle != nullptr && liveHandles.count(call.instance) == 0;
  }
  call.libraryDown = initialisations <= 0;
  return call;
}

void DoubleState::log(ndidouble_call_t call) {
  call.sequence = static_cast<int64_t>(calls.size());
  calls.push_back(call);
  changed.notify_all();
}

const char* DoubleState::keep(const char* text) {
  if (!text) return nullptr;
  texts.emplace_back(text);
  // A deque does not move its strings when it grows, so pointers given out earlier stay valid.
  return texts.back().c_str();
}

uint64_t DoubleState::makeHandle() {
  const uint64_t handle = nextHandle;
  // Handles are not reused, even after a reset, so a destroyed one stays recognisable as stale.
  // The first is 0x1000, the next 0x1010.
  nextHandle += 0x10;
  liveHandles.insert(handle);
  return handle;
}

int32_t DoubleState::endInFlight(uint64_t instance) {
  auto found = inFlight.find(instance);
  if (found == inFlight.end()) return 0;
  const InFlight& frame = found->second;
  // Reads the sender's own buffer, which must still be allocated here.
  const bool differs = frame.bytes && !frame.bytes->empty() &&
                       std::memcmp(frame.data, frame.bytes->data(), frame.bytes->size()) != 0;
  inFlight.erase(found);
  return differs;
}
