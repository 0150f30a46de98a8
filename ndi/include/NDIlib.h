/*
 * The NDI library operations that kestrelvid calls, with their records laid
 * out as the vendor's version-4 runtime lays them out on 64-bit platforms, so
 * that the vendor's libndi.so.4 can be loaded in place of the project's own.
 *
 * Contract shared by every implementation:
 *  - Strings are NUL-terminated UTF-8 owned by whoever filled the record.
 *  - Handles are opaque; null means "none". No operation accepts a null
 *    handle except the destroy operations, which ignore it.
 *  - Timeouts are in milliseconds; a call that takes one blocks at most that
 *    long. No operation needs any lock held by the caller.
 *  - A frame filled by a capture stays valid until it is handed back to the
 *    matching free operation of the instance that filled it, or until that
 *    instance is destroyed, whichever comes first: no captured frame
 *    outlives NDIlib_recv_destroy (or NDIlib_send_destroy), and none may be
 *    freed after it.
 */
#ifndef KESTREL_NDI_NDILIB_H
#define KESTREL_NDI_NDILIB_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define NDILIB_API __declspec(dllexport)
#else
#define NDILIB_API __attribute__((visibility("default")))
#endif

/* C++ callers get the vendor's starting values; C callers fill every field. */
#ifdef __cplusplus
#define NDILIB_START(value) = value
#else
#define NDILIB_START(value)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NDIlib_find_instance_type* NDIlib_find_instance_t;
typedef struct NDIlib_recv_instance_type* NDIlib_recv_instance_t;
typedef struct NDIlib_send_instance_type* NDIlib_send_instance_t;
typedef struct NDIlib_framesync_instance_type* NDIlib_framesync_instance_t;
typedef struct NDIlib_routing_instance_type* NDIlib_routing_instance_t;

/* Every enumeration is forced to 32 bits by its largest member. */
typedef enum NDIlib_frame_type_e {
  NDIlib_frame_type_none = 0,
  NDIlib_frame_type_video = 1,
  NDIlib_frame_type_audio = 2,
  NDIlib_frame_type_metadata = 3,
  NDIlib_frame_type_error = 4,
  NDIlib_frame_type_status_change = 100,
  NDIlib_frame_type_max = 0x7fffffff
} NDIlib_frame_type_e;

typedef enum NDIlib_recv_color_format_e {
  NDIlib_recv_color_format_BGRX_BGRA = 0,
  NDIlib_recv_color_format_UYVY_BGRA = 1,
  NDIlib_recv_color_format_RGBX_RGBA = 2,
  NDIlib_recv_color_format_UYVY_RGBA = 3,
  NDIlib_recv_color_format_fastest = 100,
  NDIlib_recv_color_format_best = 101,
  NDIlib_recv_color_format_max = 0x7fffffff
} NDIlib_recv_color_format_e;

typedef enum NDIlib_recv_bandwidth_e {
  NDIlib_recv_bandwidth_metadata_only = -10,
  NDIlib_recv_bandwidth_audio_only = 10,
  NDIlib_recv_bandwidth_lowest = 0,
  NDIlib_recv_bandwidth_highest = 100,
  NDIlib_recv_bandwidth_max = 0x7fffffff
} NDIlib_recv_bandwidth_e;

typedef enum NDIlib_frame_format_type_e {
  NDIlib_frame_format_type_interleaved = 0,
  NDIlib_frame_format_type_progressive = 1,
  NDIlib_frame_format_type_field_0 = 2,
  NDIlib_frame_format_type_field_1 = 3,
  NDIlib_frame_format_type_max = 0x7fffffff
} NDIlib_frame_format_type_e;

/* Four ASCII characters, the first one in the lowest byte. */
#define NDI_LIB_FOURCC(a, b, c, d)                                                           \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

typedef enum NDIlib_FourCC_video_type_e {
  NDIlib_FourCC_video_type_UYVY = 0x59565955,
  NDIlib_FourCC_video_type_BGRA = 0x41524742,
  NDIlib_FourCC_video_type_BGRX = 0x58524742,
  NDIlib_FourCC_video_type_RGBA = 0x41424752,
  NDIlib_FourCC_video_type_RGBX = 0x58424752,
  NDIlib_FourCC_video_type_max = 0x7fffffff
} NDIlib_FourCC_video_type_e;

/* "Let the library make a timecode." */
#define NDIlib_send_timecode_synthesize INT64_MAX

typedef struct NDIlib_source_t {
  const char* p_ndi_name NDILIB_START(NULL);
  union {
    const char* p_url_address NDILIB_START(NULL);
    const char* p_ip_address;
  };
} NDIlib_source_t;

typedef struct NDIlib_find_create_t {
  bool show_local_sources NDILIB_START(true);
  const char* p_groups NDILIB_START(NULL);    /* null: "public" */
  const char* p_extra_ips NDILIB_START(NULL); /* comma-separated hosts */
} NDIlib_find_create_t;

typedef struct NDIlib_recv_create_v3_t {
  NDIlib_source_t source_to_connect_to;
  NDIlib_recv_color_format_e color_format NDILIB_START(NDIlib_recv_color_format_UYVY_BGRA);
  NDIlib_recv_bandwidth_e bandwidth NDILIB_START(NDIlib_recv_bandwidth_highest);
  bool allow_video_fields NDILIB_START(true);
  const char* p_ndi_recv_name NDILIB_START(NULL);
} NDIlib_recv_create_v3_t;

typedef struct NDIlib_tally_t {
  bool on_program NDILIB_START(false);
  bool on_preview NDILIB_START(false);
} NDIlib_tally_t;

typedef struct NDIlib_metadata_frame_t {
  int length NDILIB_START(0); /* bytes including the NUL; 0: NUL-terminated */
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  char* p_data NDILIB_START(NULL);
} NDIlib_metadata_frame_t;

typedef struct NDIlib_video_frame_v2_t {
  int xres NDILIB_START(0);
  int yres NDILIB_START(0);
  NDIlib_FourCC_video_type_e FourCC NDILIB_START(NDIlib_FourCC_video_type_UYVY);
  int frame_rate_N NDILIB_START(30000);
  int frame_rate_D NDILIB_START(1001);
  float picture_aspect_ratio NDILIB_START(0.0f);
  NDIlib_frame_format_type_e frame_format_type NDILIB_START(NDIlib_frame_format_type_progressive);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  uint8_t* p_data NDILIB_START(NULL);
  union {
    int line_stride_in_bytes NDILIB_START(0);
    int data_size_in_bytes;
  };
  const char* p_metadata NDILIB_START(NULL);
  int64_t timestamp NDILIB_START(0);
} NDIlib_video_frame_v2_t;

typedef struct NDIlib_audio_frame_v2_t {
  int sample_rate NDILIB_START(48000);
  int no_channels NDILIB_START(2);
  int no_samples NDILIB_START(0);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  float* p_data NDILIB_START(NULL); /* planar: one run of samples per channel */
  int channel_stride_in_bytes NDILIB_START(0);
  const char* p_metadata NDILIB_START(NULL);
  int64_t timestamp NDILIB_START(0);
} NDIlib_audio_frame_v2_t;

/* Frame counts by kind: received in total, or dropped before capture. */
typedef struct NDIlib_recv_performance_t {
  int64_t video_frames NDILIB_START(0);
  int64_t audio_frames NDILIB_START(0);
  int64_t metadata_frames NDILIB_START(0);
} NDIlib_recv_performance_t;

/* Frames waiting in a receiver now, by kind. A layout of this library's own
 * making, in the style of the records above: three 32-bit counts. */
typedef struct NDIlib_recv_queue_t {
  int video_frames NDILIB_START(0);
  int audio_frames NDILIB_START(0);
  int metadata_frames NDILIB_START(0);
} NDIlib_recv_queue_t;

/* A router's name and groups, as a sender's. A layout of this library's own
 * making, in the style of NDIlib_send_create_t. */
typedef struct NDIlib_routing_create_t {
  const char* p_ndi_name NDILIB_START(NULL);
  const char* p_groups NDILIB_START(NULL); /* null: "public" */
} NDIlib_routing_create_t;

typedef struct NDIlib_send_create_t {
  const char* p_ndi_name NDILIB_START(NULL);
  const char* p_groups NDILIB_START(NULL); /* null: "public" */
  bool clock_video NDILIB_START(true);
  bool clock_audio NDILIB_START(true);
} NDIlib_send_create_t;

/* Library lifetime: counted; the library works until the last destroy. */
NDILIB_API bool NDIlib_initialize(void);
NDILIB_API void NDIlib_destroy(void);

/* Discovery. The records returned stay valid until the next call of
 * NDIlib_find_get_current_sources on that finder or its destruction. */
NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t* p_create_settings);
NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t p_instance);
NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);
NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p_instance,
                                                                  uint32_t* p_no_sources);

/* Receiving. Create returns at once and connects in the background. */
NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* p_create_settings);
NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_set_tally(NDIlib_recv_instance_t p_instance, const NDIlib_tally_t* p_tally);
NDILIB_API bool NDIlib_recv_send_metadata(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p_instance,
                                                      NDIlib_video_frame_v2_t* p_video_data,
                                                      NDIlib_audio_frame_v2_t* p_audio_data,
                                                      NDIlib_metadata_frame_t* p_metadata,
                                                      uint32_t timeout_in_ms);
NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_audio_frame_v2_t* p_audio_data);
NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_metadata_frame_t* p_metadata);
/* Connects the receiver to another source, or with a null source to none:
 * frames of the previous source still queued are dropped, and a capture
 * waiting on this instance returns at once. */
NDILIB_API void NDIlib_recv_connect(NDIlib_recv_instance_t p_instance, const NDIlib_source_t* p_src);
/* Either record may be null. Counts since the instance was created. */
NDILIB_API void NDIlib_recv_get_performance(NDIlib_recv_instance_t p_instance,
                                            NDIlib_recv_performance_t* p_total,
                                            NDIlib_recv_performance_t* p_dropped);
/* Senders this receiver is connected to now (0 or 1). */
NDILIB_API int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p_instance);
/* Frames waiting for capture now; a consumer falling behind sees them grow. */
NDILIB_API void NDIlib_recv_get_queue(NDIlib_recv_instance_t p_instance, NDIlib_recv_queue_t* p_total);

/* Frame sync: a pull model over a receiver for a caller on its own clock.
 * It takes the receiver's video and audio at every capture, so the
 * receiver's own capture is left for metadata; the receiver must outlive it.
 * Frames are progressive: field_type is taken as the whole frame. No
 * capture blocks.
 * Video: the frame whose time is nearest the call's, repeated or dropped
 * with hysteresis when the clocks differ; before the first frame a record
 * with xres, yres 0 and p_data null. Audio: exactly the samples asked for,
 * resampled to the rate and channels asked for (0: the source's), silence
 * before the first audio and after a loss; its queue is held near a target
 * depth by adjusting the resampling slightly. Each filled frame stays valid
 * until its free, or the frame sync's destroy. */
NDILIB_API NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t p_receiver);
NDILIB_API void NDIlib_framesync_destroy(NDIlib_framesync_instance_t p_instance);
NDILIB_API void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t p_instance,
                                               NDIlib_video_frame_v2_t* p_video_data,
                                               NDIlib_frame_format_type_e field_type);
NDILIB_API void NDIlib_framesync_free_video(NDIlib_framesync_instance_t p_instance,
                                            NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t p_instance,
                                               NDIlib_audio_frame_v2_t* p_audio_data, int sample_rate,
                                               int no_channels, int no_samples);
NDILIB_API void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t p_instance,
                                            NDIlib_audio_frame_v2_t* p_audio_data);
/* Samples queued, at the rate of the last audio capture (the source's before). */
NDILIB_API int NDIlib_framesync_audio_queue_depth(NDIlib_framesync_instance_t p_instance);

/* Sending. The buffer of a frame given to the async send may be read until
 * the next async send on that instance, an async send of a null frame (which
 * waits until the previous buffer is no longer read), or the destroy. */
NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings);
NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);
NDILIB_API void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance,
                                                const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                                          const NDIlib_audio_frame_v2_t* p_audio_data);
NDILIB_API void NDIlib_send_send_metadata(NDIlib_send_instance_t p_instance,
                                          const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t p_instance, uint32_t timeout_in_ms);
NDILIB_API bool NDIlib_send_get_tally(NDIlib_send_instance_t p_instance, NDIlib_tally_t* p_tally,
                                      uint32_t timeout_in_ms);
NDILIB_API NDIlib_frame_type_e NDIlib_send_capture(NDIlib_send_instance_t p_instance,
                                                   NDIlib_metadata_frame_t* p_metadata,
                                                   uint32_t timeout_in_ms);
NDILIB_API void NDIlib_send_free_metadata(NDIlib_send_instance_t p_instance,
                                          const NDIlib_metadata_frame_t* p_metadata);
/* The source this sender's receivers move to while it is gone, by name (the
 * name a finder lists); they come back when it returns. Null or an empty
 * name: none. Receivers connected now learn it at once. */
NDILIB_API void NDIlib_send_set_failover(NDIlib_send_instance_t p_instance,
                                         const NDIlib_source_t* p_failover_source);

/* Routing: a source published under a name that sends every receiver of it
 * to another source, by name; no video passes through it. A change reaches
 * its receivers at once; cleared, they wait at the router with no frames. */
NDILIB_API NDIlib_routing_instance_t NDIlib_routing_create(const NDIlib_routing_create_t* p_create_settings);
NDILIB_API void NDIlib_routing_destroy(NDIlib_routing_instance_t p_instance);
NDILIB_API bool NDIlib_routing_change(NDIlib_routing_instance_t p_instance, const NDIlib_source_t* p_source);
NDILIB_API bool NDIlib_routing_clear(NDIlib_routing_instance_t p_instance);
/* Receivers that follow the router now; waits up to the timeout for one. */
NDILIB_API int NDIlib_routing_get_no_connections(NDIlib_routing_instance_t p_instance,
                                                 uint32_t timeout_in_ms);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The vendor's 64-bit record layout, checked field by field. */
#if UINTPTR_MAX == 0xffffffffffffffffu
#ifdef __cplusplus
#define NDILIB_LAYOUT(cond, what) static_assert(cond, what)
#else
#define NDILIB_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
#define NDILIB_AT(record, field, at) \
  NDILIB_LAYOUT(offsetof(record, field) == (at), #record "." #field " offset")
#define NDILIB_SIZE(record, size) NDILIB_LAYOUT(sizeof(record) == (size), #record " size")

NDILIB_LAYOUT(sizeof(NDIlib_frame_type_e) == 4, "enumerations are 32-bit");
NDILIB_LAYOUT(sizeof(NDIlib_FourCC_video_type_e) == 4, "enumerations are 32-bit");
NDILIB_LAYOUT(sizeof(NDIlib_recv_bandwidth_e) == 4, "enumerations are 32-bit");

NDILIB_AT(NDIlib_source_t, p_ndi_name, 0);
NDILIB_AT(NDIlib_source_t, p_url_address, 8);
NDILIB_AT(NDIlib_source_t, p_ip_address, 8);
NDILIB_SIZE(NDIlib_source_t, 16);

NDILIB_AT(NDIlib_find_create_t, show_local_sources, 0);
NDILIB_AT(NDIlib_find_create_t, p_groups, 8);
NDILIB_AT(NDIlib_find_create_t, p_extra_ips, 16);
NDILIB_SIZE(NDIlib_find_create_t, 24);

NDILIB_AT(NDIlib_recv_create_v3_t, source_to_connect_to, 0);
NDILIB_AT(NDIlib_recv_create_v3_t, color_format, 16);
NDILIB_AT(NDIlib_recv_create_v3_t, bandwidth, 20);
NDILIB_AT(NDIlib_recv_create_v3_t, allow_video_fields, 24);
NDILIB_AT(NDIlib_recv_create_v3_t, p_ndi_recv_name, 32);
NDILIB_SIZE(NDIlib_recv_create_v3_t, 40);

NDILIB_AT(NDIlib_tally_t, on_program, 0);
NDILIB_AT(NDIlib_tally_t, on_preview, 1);
NDILIB_SIZE(NDIlib_tally_t, 2);

NDILIB_AT(NDIlib_metadata_frame_t, length, 0);
NDILIB_AT(NDIlib_metadata_frame_t, timecode, 8);
NDILIB_AT(NDIlib_metadata_frame_t, p_data, 16);
NDILIB_SIZE(NDIlib_metadata_frame_t, 24);

NDILIB_AT(NDIlib_video_frame_v2_t, xres, 0);
NDILIB_AT(NDIlib_video_frame_v2_t, yres, 4);
NDILIB_AT(NDIlib_video_frame_v2_t, FourCC, 8);
NDILIB_AT(NDIlib_video_frame_v2_t, frame_rate_N, 12);
NDILIB_AT(NDIlib_video_frame_v2_t, frame_rate_D, 16);
NDILIB_AT(NDIlib_video_frame_v2_t, picture_aspect_ratio, 20);
NDILIB_AT(NDIlib_video_frame_v2_t, frame_format_type, 24);
NDILIB_AT(NDIlib_video_frame_v2_t, timecode, 32);
NDILIB_AT(NDIlib_video_frame_v2_t, p_data, 40);
NDILIB_AT(NDIlib_video_frame_v2_t, line_stride_in_bytes, 48);
NDILIB_AT(NDIlib_video_frame_v2_t, data_size_in_bytes, 48);
NDILIB_AT(NDIlib_video_frame_v2_t, p_metadata, 56);
NDILIB_AT(NDIlib_video_frame_v2_t, timestamp, 64);
NDILIB_SIZE(NDIlib_video_frame_v2_t, 72);

NDILIB_AT(NDIlib_audio_frame_v2_t, sample_rate, 0);
NDILIB_AT(NDIlib_audio_frame_v2_t, no_channels, 4);
NDILIB_AT(NDIlib_audio_frame_v2_t, no_samples, 8);
NDILIB_AT(NDIlib_audio_frame_v2_t, timecode, 16);
NDILIB_AT(NDIlib_audio_frame_v2_t, p_data, 24);
NDILIB_AT(NDIlib_audio_frame_v2_t, channel_stride_in_bytes, 32);
NDILIB_AT(NDIlib_audio_frame_v2_t, p_metadata, 40);
NDILIB_AT(NDIlib_audio_frame_v2_t, timestamp, 48);
NDILIB_SIZE(NDIlib_audio_frame_v2_t, 56);

NDILIB_AT(NDIlib_recv_performance_t, video_frames, 0);
NDILIB_AT(NDIlib_recv_performance_t, audio_frames, 8);
NDILIB_AT(NDIlib_recv_performance_t, metadata_frames, 16);
NDILIB_SIZE(NDIlib_recv_performance_t, 24);

NDILIB_AT(NDIlib_recv_queue_t, video_frames, 0);
NDILIB_AT(NDIlib_recv_queue_t, audio_frames, 4);
NDILIB_AT(NDIlib_recv_queue_t, metadata_frames, 8);
NDILIB_SIZE(NDIlib_recv_queue_t, 12);

NDILIB_AT(NDIlib_routing_create_t, p_ndi_name, 0);
NDILIB_AT(NDIlib_routing_create_t, p_groups, 8);
NDILIB_SIZE(NDIlib_routing_create_t, 16);

NDILIB_AT(NDIlib_send_create_t, p_ndi_name, 0);
NDILIB_AT(NDIlib_send_create_t, p_groups, 8);
NDILIB_AT(NDIlib_send_create_t, clock_video, 16);
NDILIB_AT(NDIlib_send_create_t, clock_audio, 17);
NDILIB_SIZE(NDIlib_send_create_t, 24);

#undef NDILIB_AT
#undef NDILIB_SIZE
#undef NDILIB_LAYOUT
#endif

#endif /* KESTREL_NDI_NDILIB_H */
