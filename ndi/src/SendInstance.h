// One published source: listeners on the addresses the settings allow, one
// Connection per receiver, and the advert that makes finders list it.
//
// Frames are copied into pooled buffers during the send call, so the caller's
// buffer is never read after the call returns. With clocking on, the video
// and audio sends queue their frame at once and then block until the slot
// of the next one, which paces the caller to the frame's own rate.
//
// Thread rule: every operation is thread-safe; the send operations of one
// kind should come from one thread at a time for pacing to make sense.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "FramePool.h"
#include "NDIlib.h"
#include "TcpListener.h"

namespace kestrel::ndi {

class SourceAdvert;

class SendInstance {
 public:
  // Listens and publishes. Throws std::system_error when the source cannot be
  // published (no address to listen on, discovery refuses it).
  explicit SendInstance(const NDIlib_send_create_t& settings, const TransportTimings& timings = {});
  // Withdraws the source, ends every connection and joins every thread.
  ~SendInstance();
  SendInstance(const SendInstance&) = delete;
  SendInstance& operator=(const SendInstance&) = delete;

  // Null: nothing to wait for, since frames are copied at once. A frame that
  // breaks the record's rules (size, FourCC, stride) is dropped.
  void sendVideo(const NDIlib_video_frame_v2_t* frame);
  void sendAudio(const NDIlib_audio_frame_v2_t& frame);
  void sendMetadata(const NDIlib_metadata_frame_t& frame);

  // Receivers that completed their hello; waits up to `timeoutMs` for one.
  int connectionCount(uint32_t timeoutMs);
  // Current combined tally of all receivers; true when it changed since the
  // last call, waiting up to `timeoutMs` for a change.
  bool tally(NDIlib_tally_t* out, uint32_t timeoutMs);
  // Metadata a receiver sent, oldest first; the frame stays valid until
  // freeMetadata. Waits up to `timeoutMs`.
  NDIlib_frame_type_e capture(NDIlib_metadata_frame_t* out, uint32_t timeoutMs);
  void freeMetadata(const NDIlib_metadata_frame_t* frame);

  const std::string& url() const { return sourceUrl; }

  static constexpr size_t metadataLimit = 64;

 private:
  struct Link {
    std::unique_ptr<Connection> connection;
  };

  struct Inbound {
    FrameRef text;  // NUL-terminated, `size` bytes before the NUL
    int64_t timecode = 0;
  };

  void acceptLoop(TcpListener& listener);
  void reapClosed();
  static bool wants(const Connection& connection, MessageType type);
  bool anyoneWants(MessageType type);
  void broadcast(const FrameRef& message, MessageType type);
  void retally();  // needs `mutex`

  TransportTimings timings;
  bool clockVideo;
  bool clockAudio;
  std::string sourceUrl;

  FramePool videoPool{16};
  FramePool smallPool{64};
  FramePool readPool{16};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Link> links;
  NDIlib_tally_t combined{};
  uint64_t tallyVersion = 0;
  uint64_t tallySeen = 0;
  std::vector<Inbound> inbox;       // metadata from receivers, oldest first
  std::vector<FrameRef> handedOut;  // captured, not yet freed

  std::mutex videoMutex;
  std::chrono::steady_clock::time_point videoDue{};
  std::mutex audioMutex;
  std::chrono::steady_clock::time_point audioDue{};

  std::vector<std::unique_ptr<TcpListener>> listeners;
  std::vector<std::thread> acceptThreads;
  std::unique_ptr<SourceAdvert> advert;
};

}  // namespace kestrel::ndi
