/*
 * The operations of a connected pair through the C declarations alone, in
 * one process: the sender's source record, connection metadata both ways
 * (at connect, again after a reconnection, gone once cleared), PTZ support
 * and every PTZ element, the synchronous video send, v3 audio both ways and
 * through the frame sync, and the interleaved audio send. Exit status 0 when
 * every check held.
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "Checks.h"
#include "NDIlib.h"
#include "ProgramHelpers.h"

/* Runs one sender and one receiver through the C calls in a single process and compares what each
   end gets with what the other sent. main creates the pair, adds connection metadata at both ends,
   then passes the same two instances to connectionMetadata, ptz, synchronousVideo and audioV3. The
   order matters: captures take the next frame waiting, so a stage has to read everything sent to
   it or the next stage meets the leftovers. A failed check is counted and the run goes on; main
   returns the total through checksReport. */
static const char* const capability = "<kestrel_capabilities ptz=\"true\"/>";

static void pauseMs(long ms) {
  /* The whole pause goes into the nanoseconds field, so `ms` must stay from 0 to 999: 10 gives
     10000000 ns, while 1000 would give a full second, which nanosleep refuses without sleeping. */
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, NULL);
}

/* The next metadata the receiver gets, into `out`; 0 if none within 5 s. */
static int receiverMetadata(NDIlib_recv_instance_t receiver, char* out, size_t size) {
  NDIlib_metadata_frame_t m;
  /* A timeout or any other frame type returns 0 with `out` untouched, so it may still hold the
     previous text; callers therefore compare the text only after a result of 1. */
  if (NDIlib_recv_capture_v3(receiver, NULL, NULL, &m, 5000) != NDIlib_frame_type_metadata) return 0;
  /* The text is copied out before the frame is freed, because p_data belongs to the library.
     snprintf cuts an overlong text to size - 1 characters and still ends it. */
  snprintf(out, size, "%s", m.p_data);
  NDIlib_recv_free_metadata(receiver, &m);
  return 1;
}

static int senderMetadata(NDIlib_send_instance_t sender, char* out, size_t size) {
  NDIlib_metadata_frame_t m;
  /* The same steps from the sender's end: this takes what the receiver sent upstream, and needs
     the sender's own free call. */
  if (NDIlib_send_capture(sender, &m, 5000) != NDIlib_frame_type_metadata) return 0;
  snprintf(out, size, "%s", m.p_data);
  NDIlib_send_free_metadata(sender, &m);
  return 1;
}

/* Reconnects and waits until the sender counts the receiver again. */
static void reconnect(NDIlib_recv_instance_t receiver, const NDIlib_source_t* source) {
  /* Connecting to null drops the present connection first, so that the second call makes a new one
     and the connection metadata is sent again. */
  NDIlib_recv_connect(receiver, NULL);
  NDIlib_recv_connect(receiver, source);
  /* Polls the receiver's connection count every 10 ms for at most 10 s. Nothing is returned on a
     timeout; it shows up as missing metadata in the caller's next checks. */
  for (double end = nowSeconds() + 10; nowSeconds() < end && NDIlib_recv_get_no_connections(receiver) == 0;)
    pauseMs(10);
}

static void connectionMetadata(NDIlib_send_instance_t sender, NDIlib_recv_instance_t receiver,
                               const NDIlib_source_t* source) {
  char text[256];
  /* At connect, in the order added, before anything else; the receiver's too. */
  CHECK(receiverMetadata(receiver, text, sizeof text) && strcmp(text, capability) == 0);
  CHECK(receiverMetadata(receiver, text, sizeof text) && strcmp(text, "<second/>") == 0);
  CHECK(senderMetadata(sender, text, sizeof text) && strcmp(text, "<receiver_hello/>") == 0);
  /* The answer rests on the capability element just received: it must be true here and false
     further down, after a connection that did not announce it. */
  CHECK(NDIlib_recv_ptz_is_supported(receiver));

  /* Again after a reconnection. */
  reconnect(receiver, source);
  /* Both elements and the receiver's hello are read again in full, which leaves neither end with
     old metadata when the lists are cleared. */
  CHECK(receiverMetadata(receiver, text, sizeof text) && strcmp(text, capability) == 0);
  CHECK(receiverMetadata(receiver, text, sizeof text) && strcmp(text, "<second/>") == 0);
  CHECK(senderMetadata(sender, text, sizeof text) && strcmp(text, "<receiver_hello/>") == 0);
  CHECK(NDIlib_recv_ptz_is_supported(receiver));

  /* Cleared: later connections get only what was added since; no PTZ then. */
  NDIlib_send_clear_connection_metadata(sender);
  /* Each end keeps its own list, so both are cleared; clearing one would leave the other sending
     its old elements at the next connection. */
  NDIlib_recv_clear_connection_metadata(receiver);
  /* The cast is there because p_data is not a pointer to const; the same record is then added at
     both ends. */
  NDIlib_metadata_frame_t later = {0, NDIlib_send_timecode_synthesize, (char*)"<after_clear/>"};
  NDIlib_send_add_connection_metadata(sender, &later);
  NDIlib_recv_add_connection_metadata(receiver, &later);
  reconnect(receiver, source);
  CHECK(receiverMetadata(receiver, text, sizeof text) && strcmp(text, "<after_clear/>") == 0);
  CHECK(senderMetadata(sender, text, sizeof text) && strcmp(text, "<after_clear/>") == 0);
  CHECK(!NDIlib_recv_ptz_is_supported(receiver));
  CHECK(!NDIlib_recv_ptz_is_supported(NULL));
  /* These two calls return nothing to check: the test is that a null instance and a null record
     are survived and the run reaches the next stage. */
  NDIlib_send_add_connection_metadata(NULL, &later);
  NDIlib_recv_add_connection_metadata(receiver, NULL);
}

static void ptz(NDIlib_send_instance_t sender, NDIlib_recv_instance_t receiver) {
  /* The initialisers make the calls themselves, so all 17 commands have been issued before the
     loop below reads the first element. `sent` keeps the call's result and `element` the exact
     text expected, which also fixes how numbers are written: 1.0f as "1" and 0.01f as "0.01". */
  struct Case {
    const char* name;
    bool sent;
    const char* element;
  } cases[] = {
      {"zoom", NDIlib_recv_ptz_zoom(receiver, 0.5f), "<kestrel_ptz command=\"zoom\" value=\"0.5\"/>"},
      {"zoom speed", NDIlib_recv_ptz_zoom_speed(receiver, -1.0f),
       "<kestrel_ptz command=\"zoom_speed\" speed=\"-1\"/>"},
      {"pan tilt", NDIlib_recv_ptz_pan_tilt(receiver, 0.25f, -0.75f),
       "<kestrel_ptz command=\"pan_tilt\" pan=\"0.25\" tilt=\"-0.75\"/>"},
      {"pan tilt speed", NDIlib_recv_ptz_pan_tilt_speed(receiver, 1.0f, 0.0f),
       "<kestrel_ptz command=\"pan_tilt_speed\" pan_speed=\"1\" tilt_speed=\"0\"/>"},
      {"store preset", NDIlib_recv_ptz_store_preset(receiver, 99),
       "<kestrel_ptz command=\"store_preset\" preset=\"99\"/>"},
      {"recall preset", NDIlib_recv_ptz_recall_preset(receiver, 3, 0.5f),
       "<kestrel_ptz command=\"recall_preset\" preset=\"3\" speed=\"0.5\"/>"},
      {"auto focus", NDIlib_recv_ptz_auto_focus(receiver), "<kestrel_ptz command=\"auto_focus\"/>"},
      {"focus", NDIlib_recv_ptz_focus(receiver, 0.125f), "<kestrel_ptz command=\"focus\" value=\"0.125\"/>"},
      {"focus speed", NDIlib_recv_ptz_focus_speed(receiver, -0.5f),
       "<kestrel_ptz command=\"focus_speed\" speed=\"-0.5\"/>"},
      {"white balance auto", NDIlib_recv_ptz_white_balance_auto(receiver),
       "<kestrel_ptz command=\"white_balance_auto\"/>"},
      {"white balance indoor", NDIlib_recv_ptz_white_balance_indoor(receiver),
       "<kestrel_ptz command=\"white_balance_indoor\"/>"},
      {"white balance outdoor", NDIlib_recv_ptz_white_balance_outdoor(receiver),
       "<kestrel_ptz command=\"white_balance_outdoor\"/>"},
      {"white balance oneshot", NDIlib_recv_ptz_white_balance_oneshot(receiver),
       "<kestrel_ptz command=\"white_balance_oneshot\"/>"},
      {"white balance manual", NDIlib_recv_ptz_white_balance_manual(receiver, 0.5f, 1.0f),
       "<kestrel_ptz command=\"white_balance_manual\" red=\"0.5\" blue=\"1\"/>"},
      {"exposure auto", NDIlib_recv_ptz_exposure_auto(receiver), "<kestrel_ptz command=\"exposure_auto\"/>"},
      {"exposure manual", NDIlib_recv_ptz_exposure_manual(receiver, 0.75f),
       "<kestrel_ptz command=\"exposure_manual\" value=\"0.75\"/>"},
      {"exposure manual detailed", NDIlib_recv_ptz_exposure_manual_v2(receiver, 0.5f, 0.25f, 0.01f),
       "<kestrel_ptz command=\"exposure_manual\" iris=\"0.5\" gain=\"0.25\" shutter_speed=\"0.01\"/>"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Starts empty so that the message below prints '' when the command was refused or nothing
       arrived. */
    char text[256] = "";
    /* The order of the tests matters: a command that was not sent is not waited for, which saves
       the 5 s timeout and avoids taking another command's element. */
    if (!cases[i].sent || !senderMetadata(sender, text, sizeof text) || strcmp(text, cases[i].element) != 0) {
      fprintf(stderr, "connection: PTZ %s: sent %d, the sender got '%s'\n", cases[i].name, cases[i].sent,
              text);
      /* Counted by hand instead of with CHECK, whose message would show the same expression and
         line for each case and not say which one failed. */
      ++checkFailures;
    }
  }
  /* Out of range, not a number, no receiver: refused, nothing sent. */
  struct Refused {
    /* Here too the calls run in the initialisers, and each must return false. Some limits are held
       from both sides: preset 99 is accepted above and 100 refused here, tilt -0.75 is accepted
       and -1.01 refused. */
    const char* name;
    bool sent;
  } refused[] = {
      {"zoom above 1", NDIlib_recv_ptz_zoom(receiver, 1.5f)},
      {"pan not a number", NDIlib_recv_ptz_pan_tilt(receiver, NAN, 0.0f)},
      {"tilt below -1", NDIlib_recv_ptz_pan_tilt(receiver, 0.0f, -1.01f)},
      {"preset 100", NDIlib_recv_ptz_store_preset(receiver, 100)},
      {"preset -1", NDIlib_recv_ptz_recall_preset(receiver, -1, 0.5f)},
      {"recall speed -0.5", NDIlib_recv_ptz_recall_preset(receiver, 1, -0.5f)},
      {"shutter 0", NDIlib_recv_ptz_exposure_manual_v2(receiver, 0.5f, 0.5f, 0.0f)},
      {"red infinite", NDIlib_recv_ptz_white_balance_manual(receiver, INFINITY, 0.5f)},
      {"no receiver", NDIlib_recv_ptz_zoom(NULL, 0.5f)},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i)
    if (refused[i].sent) {
      fprintf(stderr, "connection: PTZ %s was sent\n", refused[i].name);
      ++checkFailures;
    }
  NDIlib_metadata_frame_t m;
  /* A false result alone would not show that nothing went out. With the accepted elements already
     read, 200 ms without metadata shows that no refused command reached the sender. */
  CHECK(NDIlib_send_capture(sender, &m, 200) == NDIlib_frame_type_none);
}

/* Large enough that the same-host copy is shared by the copy workers. */
enum { width = 1920, height = 1080 };

static void synchronousVideo(NDIlib_send_instance_t sender, NDIlib_recv_instance_t receiver) {
  /* Static because the picture takes 1920 * 1080 * 4 = 8294400 bytes, more than a stack can be
     counted on to hold. */
  static uint8_t pixels[width * height * 4];
  /* The cast keeps the low 8 bits: byte 36 is 255, and byte 37 is 262 - 256 = 6. The comparison
     below computes the same formula again, since the buffer itself is zeroed in between. */
  for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = (uint8_t)(i * 7 + 3);
  NDIlib_video_frame_v2_t video;
  memset(&video, 0, sizeof video);
  video.xres = width;
  video.yres = height;
  video.FourCC = NDIlib_FourCC_video_type_BGRA;
  video.frame_rate_N = 60;
  video.frame_rate_D = 1;
  video.frame_format_type = NDIlib_frame_format_type_progressive;
  video.timecode = 4242;
  video.p_data = pixels;
  video.line_stride_in_bytes = width * 4;
  NDIlib_send_send_video_v2(sender, &video);
  /* Clearing before the capture makes a late read of this buffer visible: the receiver would get
     zeros where the pattern is expected. */
  memset(pixels, 0, sizeof pixels); /* the call has returned: the buffer is the caller's again */
  NDIlib_video_frame_v2_t got;
  CHECK(NDIlib_recv_capture_v3(receiver, &got, NULL, NULL, 5000) == NDIlib_frame_type_video);
  CHECK(got.xres == width && got.yres == height && got.FourCC == NDIlib_FourCC_video_type_BGRA);
  CHECK(got.timecode == 4242 && got.line_stride_in_bytes == width * 4);
  int same = 1;
  /* The loop does not run when p_data is null and `same` then stays 1, which is why the check
     after it tests the pointer as well. */
  for (size_t i = 0; i < sizeof pixels && got.p_data; ++i)
    same = same && got.p_data[i] == (uint8_t)(i * 7 + 3);
  CHECK(got.p_data != NULL && same);
  NDIlib_recv_free_video_v2(receiver, &got);
  NDIlib_recv_performance_t total, dropped;
  NDIlib_recv_get_performance(receiver, &total, &dropped);
  /* After the last reconnection the sender gave this receiver a single element, so a total of at
     least 2 requires the count to carry on across connections. */
  CHECK(total.video_frames >= 1 && total.metadata_frames >= 2 && dropped.video_frames <= total.video_frames);
  NDIlib_send_send_video_v2(sender, NULL);
  /* Neither a null frame nor a null sender gives a result to check; both calls only have to
     return. */
  NDIlib_send_send_video_v2(NULL, &video);
}

/* `samples` counts per channel: 480 at 48000 Hz is 10 ms, and the two channels together make 960
   values. */
enum { samples = 480, channels = 2 };

static void audioV3(NDIlib_send_instance_t sender, NDIlib_recv_instance_t receiver) {
  static float planar[channels * samples];
  /* Planar order: channel 0 fills indexes 0 to 479 and channel 1 indexes 480 to 959. The values
     run from -0.5 to just under 0.5, and the channels start differently (index 0 gives 0/97, index
     480 gives 92/97, each less 0.5), so swapped channels are noticed. */
  for (int i = 0; i < channels * samples; ++i) planar[i] = (float)(i % 97) / 97.0f - 0.5f;
  NDIlib_audio_frame_v3_t audio;
  memset(&audio, 0, sizeof audio);
  audio.sample_rate = 48000;
  audio.no_channels = channels;
  audio.no_samples = samples;
  audio.timecode = 777;
  audio.FourCC = NDIlib_FourCC_audio_type_FLTP;
  audio.p_data = (uint8_t*)planar;
  /* The distance from one channel to the next: 480 * 4 = 1920 bytes, with no gap, which lets the
     received block be compared in one memcmp. */
  audio.channel_stride_in_bytes = samples * (int)sizeof(float);
  audio.p_metadata = "<audio_note/>";
  /* A FourCC other than FLTP is refused; the FLTP frame after it arrives first. */
  NDIlib_audio_frame_v3_t other = audio;
  other.FourCC = (NDIlib_FourCC_audio_type_e)NDI_LIB_FOURCC('F', 'L', 'T', 'X');
  /* Were this frame delivered after all, it would be captured first, and its 10 samples would fail
     the check for 480. */
  other.no_samples = 10;
  NDIlib_send_send_audio_v3(sender, &other);
  NDIlib_send_send_audio_v3(sender, &audio);
  NDIlib_audio_frame_v3_t got;
  CHECK(NDIlib_recv_capture_v3(receiver, NULL, &got, NULL, 5000) == NDIlib_frame_type_audio);
  CHECK(got.FourCC == NDIlib_FourCC_audio_type_FLTP && got.sample_rate == 48000);
  CHECK(got.no_channels == channels && got.no_samples == samples && got.timecode == 777);
  CHECK(got.channel_stride_in_bytes == samples * (int)sizeof(float));
  CHECK(got.p_metadata != NULL && strcmp(got.p_metadata, "<audio_note/>") == 0);
  /* The floats must come through bit for bit; no tolerance is allowed because nothing is converted
     on this path. */
  CHECK(got.p_data != NULL && memcmp(got.p_data, planar, sizeof planar) == 0);
  NDIlib_recv_free_audio_v3(receiver, &got);

  /* Interleaved 16-bit through the utility: planar floats of full scale 1.0. */
  static int16_t interleaved[channels * samples];
  /* Even indexes are channel 0 and get values from 0 up, odd ones are channel 1 and get values
     from 0 down. The remainder keeps the magnitude within 16 bits: index 3 gives -183, and index
     538 gives 32818 - 32768 = 50. */
  for (int i = 0; i < channels * samples; ++i)
    interleaved[i] = (int16_t)((i % 2 ? -1 : 1) * (i * 61 % 32768));
  NDIlib_audio_frame_interleaved_16s_t i16;
  memset(&i16, 0, sizeof i16);
  i16.sample_rate = 48000;
  i16.no_channels = channels;
  i16.no_samples = samples;
  i16.timecode = 888;
  i16.p_data = interleaved;
  NDIlib_util_send_send_audio_interleaved_16s(sender, &i16);
  NDIlib_audio_frame_v2_t got2;
  CHECK(NDIlib_recv_capture_v2(receiver, NULL, &got2, NULL, 5000) == NDIlib_frame_type_audio);
  CHECK(got2.no_samples == samples && got2.timecode == 888);
  /* Starting from the null test keeps the loops below from reading p_data when there is none. */
  int exact = got2.p_data != NULL;
  /* Sample i of channel c lies at c * 480 + i in the planar frame and at i * 2 + c in the source:
     for c = 1 and i = 1, planar 481 must be interleaved 3, that is -183. Scaling by 32767 and
     rounding removes the float error of the division. */
  for (int c = 0; c < channels && exact; ++c)
    for (int i = 0; i < samples; ++i)
      exact = exact && lroundf(got2.p_data[c * samples + i] * 32767.0f) == interleaved[i * channels + c];
  CHECK(exact);
  NDIlib_recv_free_audio_v2(receiver, &got2);

  /* Interleaved floats through the utility: planar, as they were. */
  static float interleavedFloats[channels * samples];
  for (int i = 0; i < channels * samples; ++i) interleavedFloats[i] = (float)i / (channels * samples);
  NDIlib_audio_frame_interleaved_32f_t f32;
  memset(&f32, 0, sizeof f32);
  f32.sample_rate = 48000;
  f32.no_channels = channels;
  f32.no_samples = samples;
  f32.timecode = 999;
  f32.p_data = interleavedFloats;
  NDIlib_util_send_send_audio_interleaved_32f(sender, &f32);
  CHECK(NDIlib_recv_capture_v2(receiver, NULL, &got2, NULL, 5000) == NDIlib_frame_type_audio);
  CHECK(got2.timecode == 999 && got2.p_data != NULL);
  /* Planar index 481 is sample 1 of channel 1, which was interleaved index 1 * 2 + 1 = 3, or
     3/960. Plain equality is right here, as floats are only moved and not scaled. */
  CHECK(got2.p_data != NULL && got2.p_data[samples + 1] == interleavedFloats[3]);
  NDIlib_recv_free_audio_v2(receiver, &got2);

  /* The frame sync's v3 audio: the samples asked for, FLTP. */
  NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);
  /* Five frames hold 2400 samples per channel, well over the 256 asked for below. */
  for (int i = 0; i < 5; ++i) NDIlib_send_send_audio_v3(sender, &audio);
  NDIlib_audio_frame_v3_t synced;
  /* Waits up to 5 s for audio to be queued, so that the capture has sent audio to draw on. */
  for (double end = nowSeconds() + 5; nowSeconds() < end && NDIlib_framesync_audio_queue_depth(sync) == 0;)
    pauseMs(10);
  NDIlib_framesync_capture_audio_v2(sync, &synced, 48000, 2, 256);
  CHECK(synced.FourCC == NDIlib_FourCC_audio_type_FLTP && synced.no_samples == 256);
  CHECK(synced.no_channels == 2 && synced.p_data != NULL);
  CHECK(synced.channel_stride_in_bytes == 256 * (int)sizeof(float));
  NDIlib_framesync_free_audio_v2(sync, &synced);
  NDIlib_framesync_capture_audio_v2(NULL, &synced, 48000, 2, 256);
  /* With no frame sync the call must still fill in the record, as an empty one, so that a caller
     can read it without a result to test. */
  CHECK(synced.no_samples == 0 && synced.p_data == NULL);
  /* The frame sync draws on the receiver, so it goes first; main destroys the receiver later. */
  NDIlib_framesync_destroy(sync);
}

int main(void) {
  checkProgram = "connection";
  if (!NDIlib_initialize()) return 1;
  char name[64];
  /* The process id keeps the names of simultaneous runs on one network apart. */
  snprintf(name, sizeof name, "c-connection-%d", (int)getpid());
  /* No groups, and neither video nor audio clocked, so the sends are not held back to the frame
     rate. */
  NDIlib_send_create_t sendSettings = {name, NULL, false, false};
  NDIlib_send_instance_t sender = NDIlib_send_create(&sendSettings);
  CHECK(sender != NULL);
  NDIlib_metadata_frame_t announce = {0, NDIlib_send_timecode_synthesize, (char*)capability};
  NDIlib_metadata_frame_t second = {0, NDIlib_send_timecode_synthesize, (char*)"<second/>"};
  /* Both elements are added before a receiver exists, so the first connection gets both, in this
     order. */
  NDIlib_send_add_connection_metadata(sender, &announce);
  NDIlib_send_add_connection_metadata(sender, &second);

  /* The record belongs to the sender and is used again at each reconnection, so the sender has to
     outlive those uses. */
  const NDIlib_source_t* source = NDIlib_send_get_source_name(sender);
  CHECK(NDIlib_send_get_source_name(NULL) == NULL);
  char suffix[80];
  snprintf(suffix, sizeof suffix, " (%s)", name);
  CHECK(source != NULL && source->p_ndi_name != NULL && source->p_url_address != NULL);
  const size_t n = strlen(source->p_ndi_name);
  /* The full name is the machine's name followed by the sender's in brackets, so only its end is
     known: for a sender "x" it must end in " (x)". Requiring n to be greater demands a machine
     name and keeps the subtraction from going below zero. */
  CHECK(n > strlen(suffix) && strcmp(source->p_ndi_name + n - strlen(suffix), suffix) == 0);

  NDIlib_recv_create_v3_t recvSettings;
  memset(&recvSettings, 0, sizeof recvSettings);
  recvSettings.source_to_connect_to = *source;
  /* "fastest" hands frames over in the sender's own format, which lets synchronousVideo expect its
     BGRA bytes unchanged. */
  recvSettings.color_format = NDIlib_recv_color_format_fastest;
  recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
  recvSettings.p_ndi_recv_name = "c connection";
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&recvSettings);
  NDIlib_metadata_frame_t hello = {0, NDIlib_send_timecode_synthesize, (char*)"<receiver_hello/>"};
  NDIlib_recv_add_connection_metadata(receiver, &hello);
  /* Waits up to 10 s for the connection; the stages below depend on it. */
  CHECK(NDIlib_send_get_no_connections(sender, 10000) == 1);

  connectionMetadata(sender, receiver, source);
  ptz(sender, receiver);
  synchronousVideo(sender, receiver);
  audioV3(sender, receiver);
  /* A pointer the library did not give out must be left alone, and so must null. */
  NDIlib_recv_free_string(receiver, "not the library's");
  NDIlib_recv_free_string(receiver, NULL);

  NDIlib_routing_create_t routeSettings = {"c-connection-router", NULL};
  NDIlib_routing_instance_t router = NDIlib_routing_create(&routeSettings);
  const NDIlib_source_t* routed = NDIlib_routing_get_source_name(router);
  CHECK(routed != NULL && strstr(routed->p_ndi_name, "(c-connection-router)") != NULL);
  CHECK(routed != NULL && routed->p_url_address != NULL && routed->p_url_address[0] != '\0');
  CHECK(NDIlib_routing_get_source_name(NULL) == NULL);
  NDIlib_routing_destroy(router);

  /* The instances go before the library they run on. */
  NDIlib_recv_destroy(receiver);
  NDIlib_send_destroy(sender);
  NDIlib_destroy();
  return checksReport();
}
