/*
 * Control API of the test double of libndi.so.4. The double exports every
 * operation of NDIlib.h; these functions script its answers and read back
 * every call it received, with the values passed.
 *
 * Threads: every function may be called from any thread at any time; the
 * operations may run concurrently on other threads (a receive thread). Texts
 * and bytes that a record points at stay valid until ndidouble_reset().
 */
#ifndef KESTREL_TESTS_DOUBLE_NDIDOUBLE_H
#define KESTREL_TESTS_DOUBLE_NDIDOUBLE_H

#include <stddef.h>
#include <stdint.h>

#include "NDIlib.h"

#define NDIDOUBLE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One call of an operation, in the order the calls returned. Which of the
 * op-specific fields an operation fills is listed beside them. */
typedef struct ndidouble_call_t {
  const char* op;        /* the operation's name without "NDIlib_", e.g. "send_create" */
  int64_t sequence;      /* position in the log, from 0 */
  uint64_t instance;     /* handle passed in; for the create ops the handle returned (0: null) */
  int32_t nullInstance;  /* 1: a null handle was passed */
  int32_t staleInstance; /* 1: a non-null handle that is not live (never made, or destroyed) */
  int32_t libraryDown;   /* 1: called while no initialisation was in force */
  int32_t result;        /* bool or frame type returned; source count for get_current_sources */
  uint32_t timeoutMs;    /* find_wait_for_sources, recv_capture_v2 */
  /* find_create_v2: [show_local_sources]; recv_create_v3: [color_format,
   * bandwidth, allow_video_fields]; recv_set_tally: [on_program, on_preview];
   * send_create: [clock_video, clock_audio]; recv_send_metadata: [length];
   * send_send_video_async_v2: [null frame (a flush), previous frame's buffer
   * changed while the library could read it, another send_send_video_async_v2
   * or send_destroy on the same instance was in progress]; send_destroy: [-,
   * previous frame's buffer changed, a send_send_video_async_v2 on the
   * instance was in progress]; recv_free_*: [frame was
   * delivered by capture on this instance and not yet freed];
   * find_get_current_sources: [count pointer was null]; send_send_audio_v2:
   * [sample_rate, no_channels, no_samples, channel_stride_in_bytes];
   * send_send_metadata: [length]; send_free_metadata: [frame was delivered
   * by send_capture on this instance and not yet freed]; recv_get_performance:
   * [total record given, dropped record given]; framesync_capture_audio:
   * [sample_rate, no_channels, no_samples]. */
  int32_t values[4];
  /* find_create_v2: [groups, extra IPs]; recv_create_v3: [source name, source
   * URL, receiver name]; send_create: [name, groups]; recv_send_metadata:
   * [text]; send_send_metadata: [text]; send_set_failover, routing_create,
   * routing_change: [name]. Null where the caller passed null. */
  const char* texts[3];
  /* recv_capture_v2: data pointer of the frame delivered; recv_free_*: data
   * pointer handed back; send_send_video_async_v2: p_data of the frame. */
  uint64_t frameData;
  /* send_send_video_async_v2: the record as passed; recv_capture_v2: the video
   * record as delivered. */
  NDIlib_video_frame_v2_t video;
  /* send_send_video_async_v2: copy of line_stride_in_bytes * yres bytes from
   * p_data (null when keeping bytes is off or there were none);
   * send_send_audio_v2: copy of no_channels planes of no_samples floats, read
   * channel_stride_in_bytes apart (0: packed). */
  const uint8_t* bytes;
  size_t byteCount;
} ndidouble_call_t;

/* Forgets every record, queued answer and script; the defaults come back:
 * every create succeeds, initialise succeeds, no sources, wait_for_sources
 * waits up to 20 ms and returns false, capture waits up to 20 ms, bytes of
 * sent frames are kept. Handles already made stay live. */
NDIDOUBLE_API void ndidouble_reset(void);

/* Answers of the create and initialise operations (1: succeed, 0: fail). */
NDIDOUBLE_API void ndidouble_set_initialize(int succeed);
NDIDOUBLE_API void ndidouble_set_find_create(int succeed);
NDIDOUBLE_API void ndidouble_set_recv_create(int succeed);
NDIDOUBLE_API void ndidouble_set_send_create(int succeed);

/* Queues one source list (names as given, any bytes; duplicates allowed).
 * Each find_get_current_sources takes the next queued list if there is one,
 * else answers the list it answered last (at first: none). A queued list
 * wakes a waiting find_wait_for_sources, which then returns true. URLs are
 * "double://<index>/<name>". */
NDIDOUBLE_API void ndidouble_queue_sources(const char* const* names, uint32_t count);
/* find_wait_for_sources waits min(timeout, waitMs) and returns result. */
NDIDOUBLE_API void ndidouble_set_wait_for_sources(int result, uint32_t waitMs);

/* Capture answers, taken in order by any receive instance. A video frame is
 * the record given (its p_data ignored) with a copy of byteCount bytes as its
 * data (null when bytes is null). With the queue empty, capture waits
 * min(timeout, waitMs) for a frame to be queued, then answers none. */
NDIDOUBLE_API void ndidouble_queue_video(const NDIlib_video_frame_v2_t* record, const uint8_t* bytes,
                                         size_t byteCount);
NDIDOUBLE_API void ndidouble_queue_audio(int sampleRate, int channels, int samples);
/* An audio frame with these planes: channels runs of samples floats in
 * `planes`, delivered channelStrideBytes apart (at least samples * 4) with
 * the gaps filled with NaN; the timecode as given. */
NDIDOUBLE_API void ndidouble_queue_audio_planes(int sampleRate, int channels, int samples,
                                                const float* planes, int channelStrideBytes,
                                                int64_t timecode);
NDIDOUBLE_API void ndidouble_queue_metadata(const char* text);
/* An answer of that frame type with nothing filled (none, error, status change). */
NDIDOUBLE_API void ndidouble_queue_frame_type(int frameType);
NDIDOUBLE_API void ndidouble_set_capture_wait(uint32_t waitMs);
/* Capture answers still queued. */
NDIDOUBLE_API int ndidouble_queued_captures(void);
/* Frames delivered by capture and not freed yet. */
NDIDOUBLE_API int ndidouble_outstanding_frames(void);

/* Whether send_send_video_async_v2 copies the frame bytes (default 1). */
NDIDOUBLE_API void ndidouble_set_keep_bytes(int keep);
/* How long send_send_video_async_v2 takes before it returns, frame or flush
 * (default 0), as a clocked library paces its caller. Other operations run
 * meanwhile. */
NDIDOUBLE_API void ndidouble_set_send_wait(uint32_t waitMs);

/* recv_get_performance answers these counts (video frames; other kinds 0)
 * for every instance; recv_get_no_connections answers `connections`. */
NDIDOUBLE_API void ndidouble_set_recv_counts(int64_t totalVideo, int64_t droppedVideo, int connections);

/* The receivers connected to every send instance, as send_get_no_connections
 * answers: with a timeout it waits up to that long for a count above 0. */
NDIDOUBLE_API void ndidouble_set_send_connections(int connections);
/* The combined tally of every send instance. send_get_tally answers it and
 * whether it changed since that instance's last call, waiting up to its
 * timeout for a change. */
NDIDOUBLE_API void ndidouble_set_send_tally(int onProgram, int onPreview);
/* Metadata a receiver sent, answered by the next send_capture of any send
 * instance (it waits up to its timeout for one). */
NDIDOUBLE_API void ndidouble_queue_send_metadata(const char* text);

/* The call log. A record stays at its address until ndidouble_reset(). */
NDIDOUBLE_API int64_t ndidouble_call_count(void);
NDIDOUBLE_API const ndidouble_call_t* ndidouble_call(int64_t index);
/* Number of logged calls of one operation (name without "NDIlib_"). */
NDIDOUBLE_API int64_t ndidouble_count(const char* op);
/* Initialisations in force: successful initialise calls minus destroy calls. */
NDIDOUBLE_API int ndidouble_initialisations(void);
/* Blocks until the log holds at least count calls of op or timeoutMs passed;
 * returns the number of such calls. */
NDIDOUBLE_API int64_t ndidouble_wait_for_calls(const char* op, int64_t count, uint32_t timeoutMs);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTREL_TESTS_DOUBLE_NDIDOUBLE_H */
