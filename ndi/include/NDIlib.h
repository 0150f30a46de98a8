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
  /* UYVY, then an 8-bit alpha plane of yres rows of line_stride / 2 bytes. */
  NDIlib_FourCC_video_type_UYVA = 0x41565955,
  /* 4:2:2, 16 bits a sample: yres rows of Y, then yres rows of interleaved
   * Cb Cr, each row line_stride bytes. */
  NDIlib_FourCC_video_type_P216 = 0x36313250,
  /* P216, then yres rows of 16-bit alpha, each line_stride bytes. */
  NDIlib_FourCC_video_type_PA16 = 0x36314150,
  /* 4:2:0, even xres and yres: yres rows of Y of line_stride bytes, then
   * yres / 2 rows of line_stride / 2 bytes of V, then of U (I420: U, V). */
  NDIlib_FourCC_video_type_YV12 = 0x32315659,
  NDIlib_FourCC_video_type_I420 = 0x30323449,
  /* 4:2:0, even xres and yres: yres rows of Y, then yres / 2 rows of
   * interleaved Cb Cr, each row line_stride bytes. */
  NDIlib_FourCC_video_type_NV12 = 0x3231564e,
  NDIlib_FourCC_video_type_max = 0x7fffffff
} NDIlib_FourCC_video_type_e;

/* 10-bit 4:2:2 packed six pixels to sixteen bytes, for the V210 utilities
 * only: no sender takes it. line_stride_in_bytes 0: rows of whole 48-pixel
 * blocks (128 bytes each). */
#define NDIlib_FourCC_video_type_V210 ((NDIlib_FourCC_video_type_e)0x30313256)

typedef enum NDIlib_FourCC_audio_type_e {
  /* Planar 32-bit float: one run of no_samples per channel, each
   * channel_stride_in_bytes apart. */
  NDIlib_FourCC_audio_type_FLTP = 0x70544c46,
  NDIlib_FourCC_audio_type_max = 0x7fffffff
} NDIlib_FourCC_audio_type_e;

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

/* The audio frame with a FourCC; FLTP is the one this library sends and
 * receives, with the layout of NDIlib_audio_frame_v2_t's samples. */
typedef struct NDIlib_audio_frame_v3_t {
  int sample_rate NDILIB_START(48000);
  int no_channels NDILIB_START(2);
  int no_samples NDILIB_START(0);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  NDIlib_FourCC_audio_type_e FourCC NDILIB_START(NDIlib_FourCC_audio_type_FLTP);
  uint8_t* p_data NDILIB_START(NULL);
  union {
    int channel_stride_in_bytes NDILIB_START(0);
    int data_size_in_bytes;
  };
  const char* p_metadata NDILIB_START(NULL);
  int64_t timestamp NDILIB_START(0);
} NDIlib_audio_frame_v3_t;

/* Interleaved audio for the utilities: sample i of channel c at
 * p_data[i * no_channels + c]. The integer forms map full scale to
 * reference_level dB above float 1.0 (0: full scale is 1.0). */
typedef struct NDIlib_audio_frame_interleaved_16s_t {
  int sample_rate NDILIB_START(48000);
  int no_channels NDILIB_START(2);
  int no_samples NDILIB_START(0);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  int reference_level NDILIB_START(0);
  int16_t* p_data NDILIB_START(NULL);
} NDIlib_audio_frame_interleaved_16s_t;

typedef struct NDIlib_audio_frame_interleaved_32s_t {
  int sample_rate NDILIB_START(48000);
  int no_channels NDILIB_START(2);
  int no_samples NDILIB_START(0);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  int reference_level NDILIB_START(0);
  int32_t* p_data NDILIB_START(NULL);
} NDIlib_audio_frame_interleaved_32s_t;

typedef struct NDIlib_audio_frame_interleaved_32f_t {
  int sample_rate NDILIB_START(48000);
  int no_channels NDILIB_START(2);
  int no_samples NDILIB_START(0);
  int64_t timecode NDILIB_START(NDIlib_send_timecode_synthesize);
  float* p_data NDILIB_START(NULL);
} NDIlib_audio_frame_interleaved_32f_t;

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
/* This library's name and version, a static string. */
NDILIB_API const char* NDIlib_version(void);
/* Whether this processor runs the library: every processor it builds for. */
NDILIB_API bool NDIlib_is_supported_CPU(void);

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
/* As the v2 capture, with audio in the v3 record (FourCC FLTP). */
NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p_instance,
                                                      NDIlib_video_frame_v2_t* p_video_data,
                                                      NDIlib_audio_frame_v3_t* p_audio_data,
                                                      NDIlib_metadata_frame_t* p_metadata,
                                                      uint32_t timeout_in_ms);
NDILIB_API void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t p_instance,
                                          const NDIlib_audio_frame_v3_t* p_audio_data);
/* A string this library handed out for the instance; others are ignored. */
NDILIB_API void NDIlib_recv_free_string(NDIlib_recv_instance_t p_instance, const char* p_string);
/* Metadata sent to the sender on every connection from now on (each
 * reconnection included), right after the receiver's hello and tally, in
 * the order added; a connection up now does not get it. Clear: later
 * connections get none. */
NDILIB_API void NDIlib_recv_add_connection_metadata(NDIlib_recv_instance_t p_instance,
                                                    const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API void NDIlib_recv_clear_connection_metadata(NDIlib_recv_instance_t p_instance);

/* PTZ. Each operation sends the source one metadata element,
 * <kestrel_ptz command="..." .../> (the README lists them); the source's
 * program sees it as metadata and decides what to do. False for a value out
 * of its range (or not a number) and when the element cannot be sent or
 * queued. Ranges: zoom, focus, exposure, iris, gain, red, blue 0..1 (zoom 0
 * widest, focus 0 nearest); speeds -1..1 (recall speed 0..1); pan, tilt
 * -1..1; presets 0..99; shutter speed in seconds, above 0. */
/* True while the source says it takes PTZ: its connection metadata holds
 * <kestrel_capabilities ptz="true"/>. False before the first connection. */
NDILIB_API bool NDIlib_recv_ptz_is_supported(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_zoom(NDIlib_recv_instance_t p_instance, const float zoom_value);
NDILIB_API bool NDIlib_recv_ptz_zoom_speed(NDIlib_recv_instance_t p_instance, const float zoom_speed);
NDILIB_API bool NDIlib_recv_ptz_pan_tilt(NDIlib_recv_instance_t p_instance, const float pan_value,
                                         const float tilt_value);
NDILIB_API bool NDIlib_recv_ptz_pan_tilt_speed(NDIlib_recv_instance_t p_instance, const float pan_speed,
                                               const float tilt_speed);
NDILIB_API bool NDIlib_recv_ptz_store_preset(NDIlib_recv_instance_t p_instance, const int preset_no);
NDILIB_API bool NDIlib_recv_ptz_recall_preset(NDIlib_recv_instance_t p_instance, const int preset_no,
                                              const float speed);
NDILIB_API bool NDIlib_recv_ptz_auto_focus(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_focus(NDIlib_recv_instance_t p_instance, const float focus_value);
NDILIB_API bool NDIlib_recv_ptz_focus_speed(NDIlib_recv_instance_t p_instance, const float focus_speed);
NDILIB_API bool NDIlib_recv_ptz_white_balance_auto(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_white_balance_indoor(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_white_balance_outdoor(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_white_balance_oneshot(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_white_balance_manual(NDIlib_recv_instance_t p_instance, const float red,
                                                     const float blue);
NDILIB_API bool NDIlib_recv_ptz_exposure_auto(NDIlib_recv_instance_t p_instance);
NDILIB_API bool NDIlib_recv_ptz_exposure_manual(NDIlib_recv_instance_t p_instance,
                                                const float exposure_level);
/* The detailed form: iris, gain and shutter speed apart. */
NDILIB_API bool NDIlib_recv_ptz_exposure_manual_v2(NDIlib_recv_instance_t p_instance, const float iris,
                                                   const float gain, const float shutter_speed);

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
/* As the v1 audio operations, with the v3 record (FourCC FLTP). */
NDILIB_API void NDIlib_framesync_capture_audio_v2(NDIlib_framesync_instance_t p_instance,
                                                  NDIlib_audio_frame_v3_t* p_audio_data, int sample_rate,
                                                  int no_channels, int no_samples);
NDILIB_API void NDIlib_framesync_free_audio_v2(NDIlib_framesync_instance_t p_instance,
                                               NDIlib_audio_frame_v3_t* p_audio_data);
/* Samples queued, at the rate of the last audio capture (the source's before). */
NDILIB_API int NDIlib_framesync_audio_queue_depth(NDIlib_framesync_instance_t p_instance);

/* Sending. The buffer of a frame given to the async send may be read until
 * the next async send on that instance, an async send of a null frame (which
 * waits until the previous buffer is no longer read), or the destroy. */
NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* p_create_settings);
NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t p_instance);
NDILIB_API void NDIlib_send_send_video_async_v2(NDIlib_send_instance_t p_instance,
                                                const NDIlib_video_frame_v2_t* p_video_data);
/* The synchronous send: the caller's buffer is never read after it returns. */
NDILIB_API void NDIlib_send_send_video_v2(NDIlib_send_instance_t p_instance,
                                          const NDIlib_video_frame_v2_t* p_video_data);
NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p_instance,
                                          const NDIlib_audio_frame_v2_t* p_audio_data);
/* FourCC FLTP only; another is refused as a bad frame is. */
NDILIB_API void NDIlib_send_send_audio_v3(NDIlib_send_instance_t p_instance,
                                          const NDIlib_audio_frame_v3_t* p_audio_data);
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
/* Metadata every receiver gets on connecting (each reconnection included),
 * the first metadata of the connection, in the order added. Receivers connected now do
 * not get it. Clear: later connections get none. */
NDILIB_API void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t p_instance,
                                                    const NDIlib_metadata_frame_t* p_metadata);
NDILIB_API void NDIlib_send_clear_connection_metadata(NDIlib_send_instance_t p_instance);
/* This sender's source as finders list it: its name and URL, valid until
 * the destroy. */
NDILIB_API const NDIlib_source_t* NDIlib_send_get_source_name(NDIlib_send_instance_t p_instance);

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
/* The router's source as finders list it, valid until the destroy. */
NDILIB_API const NDIlib_source_t* NDIlib_routing_get_source_name(NDIlib_routing_instance_t p_instance);

/* Utilities. The conversions write into the buffer the destination record
 * points at, which the caller allocated for no_samples * no_channels samples
 * (from interleaved: no_channels runs of channel_stride_in_bytes, which 0
 * makes no_samples floats). Integer samples saturate at full scale. */
NDILIB_API void NDIlib_util_send_send_audio_interleaved_16s(
    NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_interleaved_16s_t* p_audio_data);
NDILIB_API void NDIlib_util_send_send_audio_interleaved_32s(
    NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_interleaved_32s_t* p_audio_data);
NDILIB_API void NDIlib_util_send_send_audio_interleaved_32f(
    NDIlib_send_instance_t p_instance, const NDIlib_audio_frame_interleaved_32f_t* p_audio_data);
NDILIB_API void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v2_t* p_src,
                                                        NDIlib_audio_frame_interleaved_16s_t* p_dst);
NDILIB_API void NDIlib_util_audio_to_interleaved_32s_v2(const NDIlib_audio_frame_v2_t* p_src,
                                                        NDIlib_audio_frame_interleaved_32s_t* p_dst);
NDILIB_API void NDIlib_util_audio_to_interleaved_32f_v2(const NDIlib_audio_frame_v2_t* p_src,
                                                        NDIlib_audio_frame_interleaved_32f_t* p_dst);
NDILIB_API void NDIlib_util_audio_from_interleaved_16s_v2(const NDIlib_audio_frame_interleaved_16s_t* p_src,
                                                          NDIlib_audio_frame_v2_t* p_dst);
NDILIB_API void NDIlib_util_audio_from_interleaved_32s_v2(const NDIlib_audio_frame_interleaved_32s_t* p_src,
                                                          NDIlib_audio_frame_v2_t* p_dst);
NDILIB_API void NDIlib_util_audio_from_interleaved_32f_v2(const NDIlib_audio_frame_interleaved_32f_t* p_src,
                                                          NDIlib_audio_frame_v2_t* p_dst);
/* 10-bit V210 to P216 (each sample shifted to the top of 16 bits) and back
 * (rounded to 10 bits), into the destination's buffer, which the caller
 * allocated for its line_stride_in_bytes (0: packed) times yres rows (P216:
 * twice). Every other field of the destination is copied from the source,
 * with its FourCC. Odd widths are refused: the destination is left as it was. */
NDILIB_API void NDIlib_util_V210_to_P216(const NDIlib_video_frame_v2_t* p_src_v210,
                                         NDIlib_video_frame_v2_t* p_dst_p216);
NDILIB_API void NDIlib_util_P216_to_V210(const NDIlib_video_frame_v2_t* p_src_p216,
                                         NDIlib_video_frame_v2_t* p_dst_v210);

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

NDILIB_LAYOUT(sizeof(NDIlib_FourCC_audio_type_e) == 4, "enumerations are 32-bit");
NDILIB_AT(NDIlib_audio_frame_v3_t, sample_rate, 0);
NDILIB_AT(NDIlib_audio_frame_v3_t, no_channels, 4);
NDILIB_AT(NDIlib_audio_frame_v3_t, no_samples, 8);
NDILIB_AT(NDIlib_audio_frame_v3_t, timecode, 16);
NDILIB_AT(NDIlib_audio_frame_v3_t, FourCC, 24);
NDILIB_AT(NDIlib_audio_frame_v3_t, p_data, 32);
NDILIB_AT(NDIlib_audio_frame_v3_t, channel_stride_in_bytes, 40);
NDILIB_AT(NDIlib_audio_frame_v3_t, data_size_in_bytes, 40);
NDILIB_AT(NDIlib_audio_frame_v3_t, p_metadata, 48);
NDILIB_AT(NDIlib_audio_frame_v3_t, timestamp, 56);
NDILIB_SIZE(NDIlib_audio_frame_v3_t, 64);

NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, sample_rate, 0);
NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, no_channels, 4);
NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, no_samples, 8);
NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, timecode, 16);
NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, reference_level, 24);
NDILIB_AT(NDIlib_audio_frame_interleaved_16s_t, p_data, 32);
NDILIB_SIZE(NDIlib_audio_frame_interleaved_16s_t, 40);
NDILIB_AT(NDIlib_audio_frame_interleaved_32s_t, reference_level, 24);
NDILIB_AT(NDIlib_audio_frame_interleaved_32s_t, p_data, 32);
NDILIB_SIZE(NDIlib_audio_frame_interleaved_32s_t, 40);
NDILIB_AT(NDIlib_audio_frame_interleaved_32f_t, timecode, 16);
NDILIB_AT(NDIlib_audio_frame_interleaved_32f_t, p_data, 24);
NDILIB_SIZE(NDIlib_audio_frame_interleaved_32f_t, 32);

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
