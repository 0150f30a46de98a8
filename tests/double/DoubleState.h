// Everything the test double remembers: the scripted answers, the live
// handles and what they own, and the call log. One process-wide instance;
// every member is guarded by `mutex`, and `changed` is notified whenever a
// capture answer or a source list is queued or a call is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ndidouble.h"

class DoubleState {
 public:
  using Bytes = std::shared_ptr<std::vector<uint8_t>>;

  struct CaptureAnswer {
    NDIlib_frame_type_e type = NDIlib_frame_type_none;
    NDIlib_video_frame_v2_t video;
    Bytes videoBytes;
    int sampleRate = 0, channels = 0, samples = 0;
    std::vector<float> planes;  // delivered as they are, when not empty
    int channelStrideBytes = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    std::string text;
  };

  // Storage of one frame that capture delivered, until it is freed.
  struct Delivered {
    uint64_t instance;
    std::vector<uint8_t> bytes;
    std::vector<float> samples;
  };

  // The last frame handed to the asynchronous send of an instance, with the
  // bytes it had then, so that a change while the library may read it shows.
  struct InFlight {
    const uint8_t* data = nullptr;
    Bytes bytes;
  };

  struct SourceList {
    std::vector<std::string> names, urls;
    std::vector<NDIlib_source_t> records;
  };

  static DoubleState& get();

  // Scripts back to their defaults; the log cleared. Needs `mutex`.
  void resetLocked();

  // A new log entry for `op` with the common fields filled for `handle`;
  // appended by log(). Both need `mutex`.
  ndidouble_call_t begin(const char* op, const void* handle, bool checkHandle = true) const;
  void log(ndidouble_call_t call);
  // A copy of the text owned until reset (null stays null). Needs `mutex`.
  const char* keep(const char* text);

  uint64_t makeHandle();
  // Compares the in-flight frame of `instance` with its bytes and forgets it;
  // 1 when they differ. Needs `mutex`.
  int32_t endInFlight(uint64_t instance);

  std::mutex mutex;
  std::condition_variable changed;

  bool initializeSucceeds = true;
  bool findCreateSucceeds = true;
  bool recvCreateSucceeds = true;
  bool sendCreateSucceeds = true;
  bool waitForSourcesResult = false;
  uint32_t waitForSourcesMs = 20;
  uint32_t captureWaitMs = 20;
  bool keepBytes = true;
  uint32_t sendWaitMs = 0;
  std::deque<std::vector<std::string>> queuedSources;
  std::vector<std::string> lastSources;
  std::deque<CaptureAnswer> queuedCaptures;
  int64_t recvTotalVideo = 0, recvDroppedVideo = 0;
  int recvConnections = 0;
  int sendConnections = 0;
  NDIlib_tally_t sendTally;
  uint64_t sendTallyVersion = 0;
  std::map<uint64_t, uint64_t> sendTallySeen;
  std::deque<std::string> queuedSendMetadata;

  int initialisations = 0;
  uint64_t nextHandle = 0x1000;
  std::set<uint64_t> liveHandles;
  std::map<uint64_t, SourceList> sourcesByFinder;
  std::map<const void*, Delivered> delivered;
  std::map<uint64_t, InFlight> inFlight;
  // Calls of send_send_video_async_v2 in progress, by send instance.
  std::map<uint64_t, int> sendsInProgress;

  std::deque<ndidouble_call_t> calls;
  std::deque<std::string> texts;
  std::deque<Bytes> blobs;
};
