// The ndidouble_ control functions: scripts in, records out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "DoubleState.h"

namespace {
using Lock = std::unique_lock<std::mutex>;

// Compares the text of the names, not their addresses, so an equal string from any source matches.
// Scans the whole log, so the caller must hold the mutex while other threads may append, and `op`
// must not be null.
int64_t countLocked(const DoubleState& state, const char* op) {
  int64_t count = 0;
  for (const ndidouble_call_t& call : state.calls) count += std::strcmp(call.op, op) == 0;
  return count;
}
}  // namespace

extern "C" {

NDIDOUBLE_API void ndidouble_reset(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // Ends the life of the pointers that ndidouble_call() gave out, because the log and the texts
  // and bytes its entries point to are cleared here.
  state.resetLocked();
}

NDIDOUBLE_API void ndidouble_set_initialize(int succeed) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.initializeSucceeds = succeed != 0;
}

NDIDOUBLE_API void ndidouble_set_find_create(int succeed) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.findCreateSucceeds = succeed != 0;
}

NDIDOUBLE_API void ndidouble_set_recv_create(int succeed) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.recvCreateSucceeds = succeed != 0;
}

NDIDOUBLE_API void ndidouble_set_send_create(int succeed) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.sendCreateSucceeds = succeed != 0;
}

NDIDOUBLE_API void ndidouble_queue_sources(const char* const* names, uint32_t count) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  std::vector<std::string> list;
  // The names are copied, so the caller's array may go once this returns. A count of 0 queues an
  // empty list, which still counts as a queued answer: it wakes a wait for sources and is then
  // reported as zero sources.
  for (uint32_t i = 0; i < count; ++i) list.emplace_back(names[i]);
  state.queuedSources.push_back(std::move(list));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_set_wait_for_sources(int result, uint32_t waitMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // This result matters only when the wait ends with no list queued; a queued list makes the wait
  // succeed whatever is set here.
  state.waitForSourcesResult = result != 0;
  state.waitForSourcesMs = waitMs;
}

NDIDOUBLE_API void ndidouble_queue_video(const NDIlib_video_frame_v2_t* record, const uint8_t* bytes,
                                         size_t byteCount) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  DoubleState::CaptureAnswer answer;
  answer.type = NDIlib_frame_type_video;
  if (record) answer.video = *record;
  // Null bytes and zero bytes differ: null leaves the delivered frame without data and with
  // nothing to free, while a non-null pointer with a count of 0 delivers an empty buffer that has
  // an address and must be freed.
  if (bytes) answer.videoBytes = std::make_shared<std::vector<uint8_t>>(bytes, bytes + byteCount);
  state.queuedCaptures.push_back(std::move(answer));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_queue_audio(int sampleRate, int channels, int samples) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  DoubleState::CaptureAnswer answer;
  answer.type = NDIlib_frame_type_audio;
  answer.sampleRate = sampleRate;
  answer.channels = channels;
  // `planes` stays empty, which tells the capture to make up silence of this size.
  answer.samples = samples;
  state.queuedCaptures.push_back(std::move(answer));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_queue_audio_planes(int sampleRate, int channels, int samples,
                                                const float* planes, int channelStrideBytes,
                                                int64_t timecode) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  DoubleState::CaptureAnswer answer;
  answer.type = NDIlib_frame_type_audio;
  answer.sampleRate = sampleRate;
  answer.channels = channels;
  answer.samples = samples;
  answer.timecode = timecode;
  // Rounds the stride down to whole floats and keeps it at least one plane long, so planes cannot
  // overlap. With 4 samples and 4-byte floats, a stride of 24 gives 6 floats, while a stride of 8
  // is raised to 4.
  const size_t strideFloats = std::max<size_t>(size_t(channelStrideBytes) / sizeof(float), size_t(samples));
  answer.channelStrideBytes = static_cast<int>(strideFloats * sizeof(float));
  // The gaps hold NaN, so a reader that ignores the stride picks up values that spoil its result
  // visibly. For 2 channels of 4 samples with a stride of 6 floats, samples sit at 0 to 3 and 6 to
  // 9, and NaN at 4, 5, 10 and 11. At least one element is kept, because an empty vector would
  // mean silence.
  answer.planes.assign(std::max<size_t>(1, strideFloats * size_t(channels)), std::nanf(""));
  // The source planes are packed one after another with no gap; only the destination uses the
  // stride.
  for (int c = 0; c < channels; ++c)
    std::copy(planes + size_t(c) * size_t(samples), planes + size_t(c + 1) * size_t(samples),
              answer.planes.begin() + std::ptrdiff_t(size_t(c) * strideFloats));
  state.queuedCaptures.push_back(std::move(answer));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_set_recv_counts(int64_t totalVideo, int64_t droppedVideo, int connections) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.recvTotalVideo = totalVideo;
  state.recvDroppedVideo = droppedVideo;
  state.recvConnections = connections;
}

NDIDOUBLE_API void ndidouble_set_send_connections(int connections) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.sendConnections = connections;
  // Wakes NDIlib_send_get_no_connections(), which may be waiting for a count above zero.
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_set_send_tally(int onProgram, int onPreview) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.sendTally.on_program = onProgram != 0;
  state.sendTally.on_preview = onPreview != 0;
  // The version rises even when the flags are the same as before, so setting an equal tally still
  // counts as a change for each sender.
  ++state.sendTallyVersion;
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_queue_send_metadata(const char* text) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // Null is queued as an empty text, which is still delivered as a metadata frame holding just its
  // terminator.
  state.queuedSendMetadata.emplace_back(text ? text : "");
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_queue_metadata(const char* text) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  DoubleState::CaptureAnswer answer;
  answer.type = NDIlib_frame_type_metadata;
  answer.text = text ? text : "";
  state.queuedCaptures.push_back(std::move(answer));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_queue_frame_type(int frameType) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  DoubleState::CaptureAnswer answer;
  // For a type other than video, audio or metadata, the capture returns the type alone and fills
  // no record.
  answer.type = static_cast<NDIlib_frame_type_e>(frameType);
  state.queuedCaptures.push_back(std::move(answer));
  state.changed.notify_all();
}

NDIDOUBLE_API void ndidouble_set_capture_wait(uint32_t waitMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.captureWaitMs = waitMs;
}

NDIDOUBLE_API int ndidouble_queued_captures(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  return static_cast<int>(state.queuedCaptures.size());
}

NDIDOUBLE_API int ndidouble_outstanding_frames(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // Counts frames from both capture calls that no matching free has taken back. A reset does not
  // clear them.
  return static_cast<int>(state.delivered.size());
}

NDIDOUBLE_API void ndidouble_set_keep_bytes(int keep) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // When off, sent video is neither copied nor compared for later changes; sent audio is copied
  // either way.
  state.keepBytes = keep != 0;
}

NDIDOUBLE_API void ndidouble_set_send_wait(uint32_t waitMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.sendWaitMs = waitMs;
}

NDIDOUBLE_API int64_t ndidouble_call_count(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  return static_cast<int64_t>(state.calls.size());
}

NDIDOUBLE_API const ndidouble_call_t* ndidouble_call(int64_t index) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  if (index < 0 || index >= static_cast<int64_t>(state.calls.size())) return nullptr;
  // The pointer stays good while more calls are logged, because appending to a deque does not move
  // its elements. It ends at the next reset.
  return &state.calls[static_cast<size_t>(index)];
}

NDIDOUBLE_API int64_t ndidouble_count(const char* op) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  return countLocked(state, op);
}

NDIDOUBLE_API int ndidouble_initialisations(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  return state.initialisations;
}

NDIDOUBLE_API int64_t ndidouble_wait_for_calls(const char* op, int64_t count, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // The wait gives up the mutex, so other threads can log meanwhile, and log() wakes it to count
  // again. If enough calls are already logged, it returns at once.
  state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return countLocked(state, op) >= count; });
  // Counted afresh so that the caller can tell a timeout: the value is then below `count`.
  return countLocked(state, op);
}

}  // extern "C"
