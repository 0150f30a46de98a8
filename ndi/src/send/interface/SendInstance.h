// One published source: listeners on the addresses the settings allow, and
// on this host's same-host path (Acceptor), one Connection per receiver
// (ConnectionSet), and the advert that makes finders list it.
//
// Frames are copied once into a slot of shared memory for all receivers on
// this host (SlotRing; large pictures by the caller and a few workers,
// CopyCrew, the call returning once the caller's share is done and the frame
// announced when it is whole), and once, during the call, into a pooled
// buffer for all receivers over TCP that get it raw. So a video buffer may
// be read until the next video send, a null one included, or destruction. Receivers over TCP get video at
// their level (VideoLevel): raw, or compressed once per level on that level's own thread (VideoCompressor),
// at the quality that fits its links, and shared by every receiver at that
// level; the call only copies the picture for the levels with time for it.
// With clocking on, the video and audio sends queue their frame at once and
// then block until the slot of the next one, which paces the caller to the
// frame's own rate (PaceOnReturn). Pacing covers periods of up to 10 s; a
// frame of a slower rate (or audio longer than that) is sent unclocked.
//
// The same-host path is offered unless KESTREL_NDI_TRANSPORT=tcp, or the
// timings turn it off, or this process cannot make sealed memory. Its memory
// is bounded: ConnectionSet::videoSlots slots of the largest video frame
// sent, and audioSlots of the largest audio frame (SlotRing).
//
// Thread rule: every operation is thread-safe; the send operations of one
// kind should come from one thread at a time for pacing to make sense.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Acceptor.h"
#include "Connection.h"
#include "ConnectionSet.h"
#include "CopyCrew.h"
#include "FramePool.h"
#include "HandedOut.h"
#include "NDIlib.h"
#include "PaceOnReturn.h"
#include "Report.h"
#include "VideoCompressor.h"

namespace kestrel::ndi {

class SourceAdvert;

class SendInstance {
 public:
  // Listens and publishes. Throws std::system_error when the source cannot be
  // published (no address to listen on, discovery refuses it),
  // std::invalid_argument for a name or groups beyond the limits.
  explicit SendInstance(const NDIlib_send_create_t& settings, const TransportTimings& timings = {});
  // Withdraws the source, ends every connection and joins every thread.
  ~SendInstance();
  SendInstance(const SendInstance&) = delete;
  SendInstance& operator=(const SendInstance&) = delete;

  // Null: nothing to wait for, since frames are copied at once. A frame that
  // breaks the record's rules (size, FourCC, stride) is dropped, and said so
  // on standard error (report::Refusals).
  void sendVideo(const NDIlib_video_frame_v2_t* frame);
  void sendAudio(const NDIlib_audio_frame_v2_t& frame);
  void sendMetadata(const NDIlib_metadata_frame_t& frame);
  // An audio record the C operation could not translate, said as sendAudio says a bad one.
  void refuseAudio(const char* reason) { audioRefused.note(reason); }

  // Receivers that completed their hello; waits up to `timeoutMs` for one.
  int connectionCount(uint32_t timeoutMs) { return connections.count(timeoutMs); }
  // Current combined tally of all receivers; true when it changed since the
  // last call, waiting up to `timeoutMs` for a change.
  bool tally(NDIlib_tally_t* out, uint32_t timeoutMs) { return connections.tally(out, timeoutMs); }
  // Metadata a receiver sent, oldest first; the frame stays valid until
  // freeMetadata. Waits up to `timeoutMs`.
  NDIlib_frame_type_e capture(NDIlib_metadata_frame_t* out, uint32_t timeoutMs);
  void freeMetadata(const NDIlib_metadata_frame_t* frame);

  const std::string& url() const { return sourceUrl; }
  // The source as finders list it (name and URL), valid while this lives.
  const NDIlib_source_t& source() const { return sourceRecord; }

  // What every receiver gets on connecting (ConnectionSet). A record that
  // breaks the metadata rules is refused as sendMetadata refuses it.
  void addConnectionMetadata(const NDIlib_metadata_frame_t& frame);
  void clearConnectionMetadata() { connections.clearConnectionMetadata(); }

  // Where receivers go while this sender is gone, by source name (empty: nowhere).
  void setFailover(const std::string& sourceName) { connections.setHint(MessageType::failover, sourceName); }
  // Where receivers go now, by source name (empty: they stay, with no frames);
  // for a router, which sends nothing else.
  void setRoute(const std::string& sourceName) { connections.setHint(MessageType::route, sourceName); }

 private:
  static void announceRingFrame(void* self);

  const bool clockVideo;
  const bool clockAudio;

  FramePool videoPool{16};
  FramePool smallPool{64};
  FramePool readPool{16};
  HandedOut handedOut;
  report::Refusals videoRefused{"video frame"};
  report::Refusals audioRefused{"audio frame"};
  report::Refusals metadataRefused{"metadata frame"};

  CopyCrew copier;                  // the same-host path's copies of large pictures
  std::mutex ringMutex;             // one video frame at a time into the ring
  SlotRing::Reservation ringFrame;  // the one the copier writes, until it is announced
  std::mutex videoMutex;
  PaceOnReturn::Clock::time_point videoDue{};
  std::mutex audioMutex;
  PaceOnReturn::Clock::time_point audioDue{};

  ConnectionSet connections;
  // After the connections, which its workers deliver to: it stops first.
  VideoCompressor compressor;
  Acceptor acceptor;
  std::string sourceUrl;
  std::string sourceName;
  NDIlib_source_t sourceRecord;
  std::unique_ptr<SourceAdvert> advert;
};

}  // namespace kestrel::ndi
