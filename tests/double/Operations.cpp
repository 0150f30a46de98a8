// The NDI operations, answered from the scripts and logged. Handles are
// numbers, never memory; no exception crosses the C boundary (the only ones
// possible are allocation failures, which end a test run anyway).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "DoubleState.h"

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// The cast goes through uintptr_t because a uint64_t may be wider than a pointer. The result must
// never be dereferenced; it only serves to be handed back and turned into a number again by
// asNumber(). Number 0 becomes the null handle.
template <typename Handle>
Handle asHandle(uint64_t value) {
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(value));
}

// The inverse of asHandle(). It is also used for frame data addresses, so that the log can hold
// them as plain numbers that outlive the buffers.
uint64_t asNumber(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// The shorter of the caller's timeout and the scripted wait wins. A caller that asks for 5000 ms
// with a script value of 20 waits at most 20 ms, and one that asks for 5 ms waits at most 5, so
// long timeouts in the tested code don't slow a test down.
Clock::time_point deadline(uint32_t timeoutMs, uint32_t scriptMs) {
  return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, scriptMs));
}

// Shared by the finder, receiver, frame sync and routing handles. Erasing a key that is not there
// does nothing, so one body fits all of these kinds, and an unknown handle still gets its log
// entry.
void destroyHandle(const char* op, const void* handle) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // begin() has to come before the erase, so that the common fields are filled while the handle is
  // still in liveHandles. In the other order a first, correct destroy would be described after its
  // handle had gone.
  ndidouble_call_t call = state.begin(op, handle);
  state.liveHandles.erase(asNumber(handle));
  // For a finder this also ends the names, addresses and records that
  // NDIlib_find_get_current_sources handed out; pointers to them must not be used after the
  // destroy.
  state.sourcesByFinder.erase(asNumber(handle));
  call.values[1] = state.endInFlight(asNumber(handle));
  state.log(call);
}

// The call is logged whether or not the pointer is known. values[0] is set to 1 only when the data
// was delivered through this same instance and not yet freed, so a second free of one frame, or a
// free through another handle, does not get the mark.
void freeFrame(const char* op, const void* instance, const void* data) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin(op, instance);
  call.frameData = asNumber(data);
  // The lookup uses the address alone and never reads through it, so a stale or foreign pointer
  // can be passed here. A null frame arrives as null data, and null is never a key in `delivered`.
  auto found = state.delivered.find(data);
  if (found != state.delivered.end() && found->second.instance == asNumber(instance)) {
    call.values[0] = 1;
    // This releases the bytes or samples of the frame; the caller's p_data dangles from here on.
    state.delivered.erase(found);
  }
  state.log(call);
}

}  // namespace

extern "C" {

NDILIB_API bool NDIlib_initialize(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // No handle takes part in this call, so the handle check is turned off; otherwise the null
  // passed here would be treated as a handle to check. The create calls that take no handle do the
  // same.
  ndidouble_call_t call = state.begin("initialize", nullptr, false);
  call.result = state.initializeSucceeds;
  // Only successful calls count. Two successful calls followed by one NDIlib_destroy leave
  // initialisations one higher than before.
  if (state.initializeSucceeds) ++state.initialisations;
  state.log(call);
  return call.result;
}

NDILIB_API void NDIlib_destroy(void) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.log(state.begin("destroy", nullptr, false));
  --state.initialisations;
}

NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* settings) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("find_create_v2", nullptr, false);
  if (settings) {
    call.values[0] = settings->show_local_sources;
    // The settings and their strings belong to the caller and may be gone once this call returns,
    // so the log entry points at copies made by keep().
    call.texts[0] = state.keep(settings->p_groups);
    call.texts[1] = state.keep(settings->p_extra_ips);
  }
  if (state.findCreateSucceeds) {
    call.instance = state.makeHandle();
    // Indexing the map creates an empty SourceList. Its presence is what
    // NDIlib_find_get_current_sources uses to recognise the finder, so without this line the
    // finder would never report a source.
    state.sourcesByFinder[call.instance];
  }
  state.log(call);
  return asHandle<NDIlib_find_instance_t>(call.instance);
}

NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t instance) {
  destroyHandle("find_destroy", instance);
}

NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t instance, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("find_wait_for_sources", instance);
  call.timeoutMs = timeoutMs;
  // The wait releases the mutex, so a test can queue a list meanwhile. It ends at once when a list
  // is already waiting, and a wake-up for some other reason only rechecks the queue.
  const bool queued = state.changed.wait_until(lock, deadline(timeoutMs, state.waitForSourcesMs),
                                               [&] { return !state.queuedSources.empty(); });
  // A queued list counts as a change, but it is not consumed here; NDIlib_find_get_current_sources
  // takes it. Without one, the script decides what a timed-out wait reports.
  call.result = queued || state.waitForSourcesResult;
  state.log(call);
  return call.result;
}

NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t instance,
                                                                  uint32_t* count) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("find_get_current_sources", instance);
  call.values[0] = count == nullptr;
  const NDIlib_source_t* records = nullptr;
  auto finder = state.sourcesByFinder.find(asNumber(instance));
  if (finder != state.sourcesByFinder.end()) {
    // Each call by a known finder consumes at most one queued list, and the last one then repeats.
    // With {A} and {A, B} queued, three calls give {A}, {A, B} and {A, B}. Queue and last list are
    // shared by all finders, so a list taken by one is not queued again for another.
    if (!state.queuedSources.empty()) {
      state.lastSources = std::move(state.queuedSources.front());
      state.queuedSources.pop_front();
    }
    // The records stay valid until the next call on this finder.
    DoubleState::SourceList& list = finder->second;
    // The finder gets its own copy of the names, so a later call on another finder can replace
    // lastSources without touching the strings that this finder's records point to.
    list.names = state.lastSources;
    list.urls.clear();
    list.records.clear();
    for (size_t i = 0; i < list.names.size(); ++i)
      list.urls.push_back("double://" + std::to_string(i) + "/" + list.names[i]);
    // A second loop is needed because the records hold raw c_str() pointers. Growing `urls` may
    // move its strings, which would break pointers taken earlier, so both string lists must be
    // complete before the first record is built.
    for (size_t i = 0; i < list.names.size(); ++i) {
      NDIlib_source_t record;
      record.p_ndi_name = list.names[i].c_str();
      record.p_url_address = list.urls[i].c_str();
      list.records.push_back(record);
    }
    call.result = static_cast<int32_t>(list.records.size());
    // An empty list is reported as null, because data() of an empty vector need not be null.
    records = list.records.empty() ? nullptr : list.records.data();
  }
  if (count) *count = static_cast<uint32_t>(call.result);
  state.log(call);
  return records;
}

NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_create_v3", nullptr, false);
  if (settings) {
    call.values[0] = settings->color_format;
    call.values[1] = settings->bandwidth;
    call.values[2] = settings->allow_video_fields;
    // The name, address and receiver name are copied for the same reason as a finder's settings:
    // the caller's struct may not outlive the call.
    call.texts[0] = state.keep(settings->source_to_connect_to.p_ndi_name);
    call.texts[1] = state.keep(settings->source_to_connect_to.p_url_address);
    call.texts[2] = state.keep(settings->p_ndi_recv_name);
  }
  if (state.recvCreateSucceeds) call.instance = state.makeHandle();
  state.log(call);
  return asHandle<NDIlib_recv_instance_t>(call.instance);
}

NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t instance) {
  destroyHandle("recv_destroy", instance);
}

NDILIB_API void NDIlib_recv_connect(NDIlib_recv_instance_t instance, const NDIlib_source_t* source) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_connect", instance);
  // Only the log changes here. Captures come from one queue shared by all receivers, whichever
  // source was connected, and a null source is accepted and leaves the two texts as begin() set
  // them.
  if (source) {
    call.texts[0] = state.keep(source->p_ndi_name);
    call.texts[1] = state.keep(source->p_url_address);
  }
  state.log(call);
}

NDILIB_API bool NDIlib_recv_set_tally(NDIlib_recv_instance_t instance, const NDIlib_tally_t* tally) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_set_tally", instance);
  if (tally) {
    call.values[0] = tally->on_program;
    call.values[1] = tally->on_preview;
  }
  // The result depends on the handle alone: a live one succeeds even with a null tally, a null or
  // stale one fails.
  call.result = !call.nullInstance && !call.staleInstance;
  state.log(call);
  return call.result;
}

NDILIB_API bool NDIlib_recv_send_metadata(NDIlib_recv_instance_t instance,
                                          const NDIlib_metadata_frame_t* metadata) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_send_metadata", instance);
  if (metadata) {
    call.values[0] = metadata->length;
    call.texts[0] = state.keep(metadata->p_data);
  }
  call.result = !call.nullInstance && !call.staleInstance;
  state.log(call);
  return call.result;
}

NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t instance,
                                                      NDIlib_video_frame_v2_t* video,
                                                      NDIlib_audio_frame_v2_t* audio,
                                                      NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_capture_v2", instance);
  call.timeoutMs = timeoutMs;
  // A null or stale handle skips the wait, so it gets its "none" answer at once instead of after
  // the timeout.
  if (!call.nullInstance && !call.staleInstance)
    state.changed.wait_until(lock, deadline(timeoutMs, state.captureWaitMs),
                             [&] { return !state.queuedCaptures.empty(); });

  NDIlib_frame_type_e type = NDIlib_frame_type_none;
  // The queue is checked again because the wait also ends by timeout, with nothing queued.
  if (!call.nullInstance && !call.staleInstance && !state.queuedCaptures.empty()) {
    // A reference into the queue, so the answer must not be popped before its contents have been
    // copied out.
    DoubleState::CaptureAnswer& answer = state.queuedCaptures.front();
    // A frame kind the caller gave no record for stays queued.
    const bool fits = (answer.type == NDIlib_frame_type_video && video) ||
                      (answer.type == NDIlib_frame_type_audio && audio) ||
                      (answer.type == NDIlib_frame_type_metadata && metadata) ||
                      (answer.type != NDIlib_frame_type_video && answer.type != NDIlib_frame_type_audio &&
                       answer.type != NDIlib_frame_type_metadata);
    // If the front answer does not fit, the call returns "none" and the answer keeps blocking
    // those behind it. With audio in front, a caller that passes only a video record gets "none"
    // without any wait, since the queue is not empty, until some call offers an audio record.
    if (fits) {
      type = answer.type;
      // The instance is stored with the frame so that freeFrame can tell whether it is freed
      // through the receiver that delivered it.
      DoubleState::Delivered stored{asNumber(instance), {}, {}};
      if (type == NDIlib_frame_type_video) {
        *video = answer.video;
        // The scripted record's own pointer is never passed on. Without videoBytes the caller sees
        // null data, and nothing is stored under it; with them it gets a private copy that lives
        // until it is freed.
        video->p_data = nullptr;
        if (answer.videoBytes) {
          stored.bytes = *answer.videoBytes;
          // Keep a distinct address even for an empty frame.
          if (stored.bytes.empty()) stored.bytes.reserve(1);
          video->p_data = stored.bytes.data();
        }
        // Copied only after p_data is set, so the log shows the record exactly as the caller
        // received it.
        call.video = *video;
        call.frameData = asNumber(video->p_data);
        // Moving a vector hands over its buffer without relocating it, so the address already
        // given to the caller stays valid and serves as the key. A copy here would leave the
        // caller with a dangling pointer.
        if (video->p_data) state.delivered.emplace(video->p_data, std::move(stored));
      } else if (type == NDIlib_frame_type_audio) {
        *audio = NDIlib_audio_frame_v2_t();
        audio->sample_rate = answer.sampleRate;
        audio->no_channels = answer.channels;
        audio->no_samples = answer.samples;
        audio->timecode = answer.timecode;
        if (answer.planes.empty()) {
          // No scripted planes means silence. Two channels of 480 samples give 960 zeros and a
          // stride of 480 * 4 = 1920 bytes. At least one float is stored, so that a frame with no
          // samples still has an address it can be freed by.
          stored.samples.assign(static_cast<size_t>(std::max(1, answer.channels * answer.samples)), 0.0f);
          audio->channel_stride_in_bytes = answer.samples * static_cast<int>(sizeof(float));
        } else {
          // Scripted planes go out unchecked against channels and samples, together with the
          // scripted stride; the script has to keep them consistent if the reader is to stay
          // inside the buffer.
          stored.samples = answer.planes;
          audio->channel_stride_in_bytes = answer.channelStrideBytes;
        }
        audio->p_data = stored.samples.data();
        call.frameData = asNumber(audio->p_data);
        state.delivered.emplace(audio->p_data, std::move(stored));
      } else if (type == NDIlib_frame_type_metadata) {
        *metadata = NDIlib_metadata_frame_t();
        stored.bytes.assign(answer.text.begin(), answer.text.end());
        // The terminating zero is part of the delivered text and counts in `length`: "abc" is
        // delivered with length 4.
        stored.bytes.push_back(0);
        metadata->length = static_cast<int>(stored.bytes.size());
        metadata->p_data = reinterpret_cast<char*>(stored.bytes.data());
        call.frameData = asNumber(metadata->p_data);
        state.delivered.emplace(metadata->p_data, std::move(stored));
      }
      // Popped only now, after the last read through `answer`. Kinds without a record of their own
      // reach this point directly and are consumed by being returned.
      state.queuedCaptures.pop_front();
    }
  }
  call.result = type;
  state.log(call);
  return type;
}

NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t instance,
                                          const NDIlib_video_frame_v2_t* video) {
  freeFrame("recv_free_video_v2", instance, video ? video->p_data : nullptr);
}

NDILIB_API void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t instance,
                                          const NDIlib_audio_frame_v2_t* audio) {
  freeFrame("recv_free_audio_v2", instance, audio ? audio->p_data : nullptr);
}

NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t instance,
                                          const NDIlib_metadata_frame_t* metadata) {
  freeFrame("recv_free_metadata", instance, metadata ? metadata->p_data : nullptr);
}

NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_create", nullptr, false);
  if (settings) {
    call.values[0] = settings->clock_video;
    call.values[1] = settings->clock_audio;
    call.texts[0] = state.keep(settings->p_ndi_name);
    call.texts[1] = state.keep(settings->p_groups);
  }
  if (state.sendCreateSucceeds) call.instance = state.makeHandle();
  state.log(call);
  return asHandle<NDIlib_send_instance_t>(call.instance);
}

NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t instance) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // As in destroyHandle, the entry is begun while the handle is still listed as live. This call
  // has its own body because it also reports, in values[2], whether an asynchronous video send on
  // the instance is still in progress.
  ndidouble_call_t call = state.begin("send_destroy", instance);
  // NDIlib_send_capture watches liveHandles while it waits, so this erase, with the notification
  // from the log call below, ends such a wait early.
  state.liveHandles.erase(asNumber(instance));
  call.values[1] = state.endInFlight(asNumber(instance));
  call.values[2] = state.sendsInProgress[asNumber(instance)] > 0;
  state.log(call);
}

NDILIB_API void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t instance,
                                                const NDIlib_video_frame_v2_t* frame) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_send_video_async_v2", instance);
  // Read before this call counts itself further down, so a nonzero value means that another thread
  // is inside the same function for this instance.
  call.values[2] = state.sendsInProgress[call.instance] > 0;
  // This call is where the previous frame's buffer is given back.
  call.values[1] = state.endInFlight(call.instance);
  // A null frame is a flush: the previous frame has just been ended above, and none takes its
  // place.
  if (!frame) {
    call.values[0] = 1;
  } else {
    call.video = *frame;
    call.frameData = asNumber(frame->p_data);
    // Widened before multiplying, so a large stride times height does not overflow an int. A
    // stride of 7680 and 1080 rows give 8294400 bytes. A negative or zero product means that
    // nothing is copied.
    const int64_t byteCount = static_cast<int64_t>(frame->line_stride_in_bytes) * frame->yres;
    // With keepBytes off, neither the log nor inFlight gets a copy, so the next send or the
    // destroy has nothing to compare this frame with.
    if (state.keepBytes && frame->p_data && byteCount > 0) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(frame->p_data, frame->p_data + byteCount);
      // The log entry holds only a raw pointer to the bytes; this shared reference is what keeps
      // them alive after the in-flight entry is dropped.
      state.blobs.push_back(bytes);
      call.bytes = bytes->data();
      call.byteCount = bytes->size();
      // Keeps the caller's address next to the copy. endInFlight() reads the caller's buffer
      // again, so the caller must keep it allocated until the next send, a flush or the destroy.
      state.inFlight[call.instance] = {frame->p_data, bytes};
    }
  }
  // Paced: the frame is taken, then the call takes its time with the state
  // free for other calls, which see this one in progress.
  if (state.sendWaitMs > 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(state.sendWaitMs);
    ++state.sendsInProgress[call.instance];
    // The predicate looks only at the clock, so notifications from other calls cannot cut the
    // pause short. The wait releases the mutex, unlike a plain sleep, which would hold up every
    // other operation.
    state.changed.wait_until(lock, until, [&] { return Clock::now() >= until; });
    --state.sendsInProgress[call.instance];
  }
  // Logged after the pause, so calls that finish while this one is waiting appear before it in the
  // log.
  state.log(call);
}

NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t instance,
                                          const NDIlib_audio_frame_v2_t* audio) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_send_audio_v2", instance);
  if (audio) {
    call.values[0] = audio->sample_rate;
    call.values[1] = audio->no_channels;
    call.values[2] = audio->no_samples;
    call.values[3] = audio->channel_stride_in_bytes;
    const size_t planeBytes = size_t(std::max(0, audio->no_samples)) * sizeof(float);
    // A stride of zero or less is taken to mean planes that follow each other directly.
    const size_t strideBytes =
        audio->channel_stride_in_bytes > 0 ? size_t(audio->channel_stride_in_bytes) : planeBytes;
    if (audio->p_data && planeBytes > 0 && audio->no_channels > 0) {
      auto bytes = std::make_shared<std::vector<uint8_t>>();
      const auto* src = reinterpret_cast<const uint8_t*>(audio->p_data);
      // The planes are packed together and padding is dropped. With 2 channels, 480 samples and a
      // stride of 2048, the bytes 0 to 1919 and 2048 to 3967 are copied, 3840 in all, so logged
      // audio can be compared without regard to the stride.
      for (int c = 0; c < audio->no_channels; ++c)
        bytes->insert(bytes->end(), src + size_t(c) * strideBytes,
                      src + size_t(c) * strideBytes + planeBytes);
      state.blobs.push_back(bytes);
      call.bytes = bytes->data();
      call.byteCount = bytes->size();
    }
  }
  state.log(call);
}

NDILIB_API void NDIlib_send_send_metadata(NDIlib_send_instance_t instance,
                                          const NDIlib_metadata_frame_t* metadata) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_send_metadata", instance);
  if (metadata) {
    call.values[0] = metadata->length;
    call.texts[0] = state.keep(metadata->p_data);
  }
  state.log(call);
}

NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t instance, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_get_no_connections", instance);
  call.timeoutMs = timeoutMs;
  // This waits for the caller's full timeout, with no scripted cap, but returns at once when a
  // connection is already scripted. A null or stale handle neither waits nor reports connections.
  if (!call.nullInstance && !call.staleInstance)
    state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state.sendConnections > 0; });
  call.result = call.nullInstance || call.staleInstance ? 0 : state.sendConnections;
  state.log(call);
  return call.result;
}

NDILIB_API bool NDIlib_send_get_tally(NDIlib_send_instance_t instance, NDIlib_tally_t* tally,
                                      uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_get_tally", instance);
  call.timeoutMs = timeoutMs;
  bool changed = false;
  if (!call.nullInstance && !call.staleInstance) {
    // Each sender remembers the version it last saw, starting at 0, so several senders can each
    // notice the same change. The reference stays valid when other calls add entries to the map
    // while the wait has released the mutex.
    uint64_t& seen = state.sendTallySeen[call.instance];
    state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state.sendTallyVersion != seen; });
    // True once per sender for a new version: with version 3 and 2 last seen the call returns
    // true, and a repeat waits out its timeout and returns false. The current tally is written in
    // both cases.
    changed = state.sendTallyVersion != seen;
    seen = state.sendTallyVersion;
    if (tally) *tally = state.sendTally;
  } else if (tally) {
    *tally = NDIlib_tally_t();
  }
  call.result = changed;
  state.log(call);
  return changed;
}

NDILIB_API NDIlib_frame_type_e NDIlib_send_capture(NDIlib_send_instance_t instance,
                                                   NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_capture", instance);
  call.timeoutMs = timeoutMs;
  NDIlib_frame_type_e type = NDIlib_frame_type_none;
  // Without a record to fill there is no wait, and queued metadata stays where it is.
  if (!call.nullInstance && !call.staleInstance && metadata) {
    // The wait also ends when the sender is destroyed, so a thread blocked here does not sit out
    // its timeout after a shutdown. With an empty queue it then returns "none".
    state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return !state.queuedSendMetadata.empty() || state.liveHandles.count(call.instance) == 0;
    });
    if (!state.queuedSendMetadata.empty()) {
      DoubleState::Delivered stored{call.instance, {}, {}};
      // Another reference into a queue: the text is copied into `stored` before the pop below
      // destroys it.
      const std::string& text = state.queuedSendMetadata.front();
      stored.bytes.assign(text.begin(), text.end());
      stored.bytes.push_back(0);
      *metadata = NDIlib_metadata_frame_t();
      metadata->length = static_cast<int>(stored.bytes.size());
      metadata->p_data = reinterpret_cast<char*>(stored.bytes.data());
      call.frameData = asNumber(metadata->p_data);
      // The frame joins the same map as receiver frames, under the sender's number, so it has to
      // be freed with NDIlib_send_free_metadata on this sender.
      state.delivered.emplace(metadata->p_data, std::move(stored));
      state.queuedSendMetadata.pop_front();
      type = NDIlib_frame_type_metadata;
    }
  }
  call.result = type;
  state.log(call);
  return type;
}

NDILIB_API void NDIlib_send_free_metadata(NDIlib_send_instance_t instance,
                                          const NDIlib_metadata_frame_t* metadata) {
  freeFrame("send_free_metadata", instance, metadata ? metadata->p_data : nullptr);
}

NDILIB_API void NDIlib_recv_get_performance(NDIlib_recv_instance_t instance, NDIlib_recv_performance_t* total,
                                            NDIlib_recv_performance_t* dropped) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_get_performance", instance);
  call.values[0] = total != nullptr;
  call.values[1] = dropped != nullptr;
  // Either record may be null. Only the video counts are scripted; the other fields keep the
  // defaults of a fresh record. The handle's state is logged but does not change the answer.
  if (total) {
    *total = NDIlib_recv_performance_t();
    total->video_frames = state.recvTotalVideo;
  }
  if (dropped) {
    *dropped = NDIlib_recv_performance_t();
    dropped->video_frames = state.recvDroppedVideo;
  }
  state.log(call);
}

NDILIB_API int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t instance) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_get_no_connections", instance);
  call.result = call.nullInstance || call.staleInstance ? 0 : state.recvConnections;
  state.log(call);
  return call.result;
}

// The studio operations: logged, answered as a library with nothing queued
// and no route would (an empty frame sync, silence).
NDILIB_API void NDIlib_recv_get_queue(NDIlib_recv_instance_t instance, NDIlib_recv_queue_t* total) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("recv_get_queue", instance);
  if (total) *total = NDIlib_recv_queue_t();
  state.log(call);
}

NDILIB_API void NDIlib_send_set_failover(NDIlib_send_instance_t instance, const NDIlib_source_t* failover) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("send_set_failover", instance);
  if (failover) call.texts[0] = state.keep(failover->p_ndi_name);
  state.log(call);
}

NDILIB_API NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t receiver) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("framesync_create", receiver);
  const bool live = !call.nullInstance && !call.staleInstance;
  // begin() was given the receiver, to check it; the entry's instance is now replaced by the new
  // frame sync handle. A null or stale receiver yields 0, which the caller gets as null.
  call.instance = live ? state.makeHandle() : 0;
  state.log(call);
  return asHandle<NDIlib_framesync_instance_t>(call.instance);
}

NDILIB_API void NDIlib_framesync_destroy(NDIlib_framesync_instance_t instance) {
  destroyHandle("framesync_destroy", instance);
}

NDILIB_API void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t instance,
                                               NDIlib_video_frame_v2_t* video, NDIlib_frame_format_type_e) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("framesync_capture_video", instance);
  if (video) {
    *video = NDIlib_video_frame_v2_t();
    // The size is set to zero explicitly, so that "no picture" does not rest on the record's
    // default values. Nothing is allocated, which is why the matching free call only logs.
    video->xres = video->yres = 0;
  }
  state.log(call);
}

NDILIB_API void NDIlib_framesync_free_video(NDIlib_framesync_instance_t instance, NDIlib_video_frame_v2_t*) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.log(state.begin("framesync_free_video", instance));
}

NDILIB_API void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t instance,
                                               NDIlib_audio_frame_v2_t* audio, int sampleRate, int channels,
                                               int samples) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("framesync_capture_audio", instance);
  call.values[0] = sampleRate;
  call.values[1] = channels;
  call.values[2] = samples;
  if (audio) {
    *audio = NDIlib_audio_frame_v2_t();
    audio->sample_rate = sampleRate;
    audio->no_channels = channels;
    audio->no_samples = samples;
    // The planes are contiguous, so the stride is one channel's length: 480 samples give 1920
    // bytes.
    audio->channel_stride_in_bytes = samples * int(sizeof(float));
    // The trailing parentheses zero the floats, which makes the silence. Negative counts are
    // treated as 0, and the extra element keeps the array from being empty: 2 channels of 480
    // samples allocate 961 floats. The array is not entered in `delivered`;
    // NDIlib_framesync_free_audio has to release it.
    audio->p_data = new float[size_t(std::max(channels, 0)) * size_t(std::max(samples, 0)) + 1]();
  }
  state.log(call);
}

NDILIB_API void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t instance,
                                            NDIlib_audio_frame_v2_t* audio) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  // Matches the new[] in NDIlib_framesync_capture_audio, so p_data must come from there. A null
  // p_data is harmless to delete[].
  if (audio) delete[] audio->p_data;
  state.log(state.begin("framesync_free_audio", instance));
}

NDILIB_API int NDIlib_framesync_audio_queue_depth(NDIlib_framesync_instance_t instance) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  state.log(state.begin("framesync_audio_queue_depth", instance));
  return 0;
}

NDILIB_API NDIlib_routing_instance_t NDIlib_routing_create(const NDIlib_routing_create_t* settings) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("routing_create", nullptr, false);
  if (settings) call.texts[0] = state.keep(settings->p_ndi_name);
  // Routing has no script switch for failure, so this create call hands out a handle each time,
  // even for null settings.
  call.instance = state.makeHandle();
  state.log(call);
  return asHandle<NDIlib_routing_instance_t>(call.instance);
}

NDILIB_API void NDIlib_routing_destroy(NDIlib_routing_instance_t instance) {
  destroyHandle("routing_destroy", instance);
}

NDILIB_API bool NDIlib_routing_change(NDIlib_routing_instance_t instance, const NDIlib_source_t* source) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("routing_change", instance);
  if (source) call.texts[0] = state.keep(source->p_ndi_name);
  // Success means only that the handle is live. The source is logged by name and not remembered,
  // so a later NDIlib_routing_clear has nothing to undo.
  call.result = !call.nullInstance && !call.staleInstance;
  state.log(call);
  return call.result;
}

NDILIB_API bool NDIlib_routing_clear(NDIlib_routing_instance_t instance) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("routing_clear", instance);
  call.result = !call.nullInstance && !call.staleInstance;
  state.log(call);
  return call.result;
}

NDILIB_API int NDIlib_routing_get_no_connections(NDIlib_routing_instance_t instance, uint32_t timeoutMs) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin("routing_get_no_connections", instance);
  // The timeout is logged but not waited for; the answer is 0 at once.
  call.timeoutMs = timeoutMs;
  state.log(call);
  return 0;
}

}  // extern "C"

namespace {
// The interleaved audio sends of the utilities, which sendAudio uses for
// integer samples: rate, channels, samples, reference level and the
// interleaved bytes as given.
template <typename Record>
void logInterleaved(const char* name, NDIlib_send_instance_t instance, const Record* audio) {
  DoubleState& state = DoubleState::get();
  Lock lock(state.mutex);
  ndidouble_call_t call = state.begin(name, instance);
  if (audio) {
    call.values[0] = audio->sample_rate;
    call.values[1] = audio->no_channels;
    call.values[2] = audio->no_samples;
    call.values[3] = audio->reference_level;
    // The sample size comes from the record's pointer type, so one template serves both widths: 2
    // channels of 480 samples are 1920 bytes as 16-bit and 3840 as 32-bit. sizeof does not
    // evaluate its operand, so a null p_data is no problem here. Negative counts give 0 bytes, and
    // nothing is copied.
    const size_t bytes = size_t(std::max(0, audio->no_channels)) * size_t(std::max(0, audio->no_samples)) *
                         sizeof(*audio->p_data);
    if (audio->p_data && bytes > 0) {
      const auto* src = reinterpret_cast<const uint8_t*>(audio->p_data);
      auto kept = std::make_shared<std::vector<uint8_t>>(src, src + bytes);
      // As with the other sends, `blobs` owns the copy behind the raw pointer in the log entry.
      // This copy is made whatever keepBytes says; that switch only affects video.
      state.blobs.push_back(kept);
      call.bytes = kept->data();
      call.byteCount = kept->size();
    }
  }
  state.log(call);
}
}  // namespace

extern "C" {

NDILIB_API void NDIlib_util_send_send_audio_interleaved_16s(
    NDIlib_send_instance_t instance, const NDIlib_audio_frame_interleaved_16s_t* audio) {
  logInterleaved("util_send_send_audio_interleaved_16s", instance, audio);
}

NDILIB_API void NDIlib_util_send_send_audio_interleaved_32s(
    NDIlib_send_instance_t instance, const NDIlib_audio_frame_interleaved_32s_t* audio) {
  logInterleaved("util_send_send_audio_interleaved_32s", instance, audio);
}

}  // extern "C"
