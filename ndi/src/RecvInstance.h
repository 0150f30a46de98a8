// One receiver: a connection thread that connects to the source, reconnects
// when it drops (asking discovery for the source's URL again, so a sender
// that comes back on another port is found), reads frames into pooled
// buffers, converts them to the colour format asked for and queues them.
//
// The queue is small and bounded per kind; when a kind is full its oldest
// frame is dropped, so a slow consumer never stalls the connection. A
// captured frame is whole and stays valid until freed, or until destruction.
//
// Thread rule: every operation is thread-safe. capture() blocks up to its
// timeout; setTally() and sendMetadata() never wait for a slow sender longer
// than a short write timeout.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.h"
#include "FramePool.h"
#include "MessageReader.h"
#include "NDIlib.h"

namespace kestrel::ndi {

class TcpStream;

class RecvInstance {
 public:
  // Starts connecting in the background. Throws std::invalid_argument when
  // the settings name no source (neither name nor URL), std::system_error
  // when the thread cannot start.
  explicit RecvInstance(const NDIlib_recv_create_v3_t& settings, const TransportTimings& timings = {});
  // Ends the connection and joins the thread; frames not yet freed are released.
  ~RecvInstance();
  RecvInstance(const RecvInstance&) = delete;
  RecvInstance& operator=(const RecvInstance&) = delete;

  // Oldest queued frame of a kind whose record is given (null: that kind is
  // left queued). Returns its type, or none at the timeout.
  NDIlib_frame_type_e capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                              NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs);
  // Records not filled by this instance are ignored.
  void freeVideo(const NDIlib_video_frame_v2_t* frame);
  void freeAudio(const NDIlib_audio_frame_v2_t* frame);
  void freeMetadata(const NDIlib_metadata_frame_t* frame);

  // Kept and sent again on every reconnection.
  bool setTally(const NDIlib_tally_t& tally);
  // Sent now, or queued until connected. False when the text is too long or
  // the queue is full.
  bool sendMetadata(const NDIlib_metadata_frame_t& frame);

  bool connected() const { return isConnected.load(std::memory_order_acquire); }

  // "tcp://A.B.C.D:PORT[,A.B.C.D:PORT...]" (the prefix is optional); empty on a bad URL.
  static std::vector<sockaddr_in> parseUrl(const std::string& url);

  static constexpr size_t videoLimit = 4;
  static constexpr size_t audioLimit = 16;
  static constexpr size_t metadataLimit = 32;
  static constexpr size_t pendingLimit = 16;

 private:
  struct Item {
    MessageHeader header;
    uint32_t fourCC = 0;  // as delivered
    size_t textOffset = 0;
    FrameRef buffer;
  };

  void run();
  void session(TcpStream& stream);
  void deliver(ReceivedMessage& message);
  void enqueue(Item&& item, size_t limit);
  bool writeLocked(const MessageHeader& header, const void* payload,
                   size_t payloadBytes);  // needs writeMutex
  void waitBeforeRetry(int delayMs);

  TransportTimings timings;
  std::string sourceName;
  std::string sourceUrl;
  std::string receiverName;
  int colorFormat;
  int bandwidth;

  FramePool pool{24};

  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::vector<Item> queue;  // arrival order
  bool stopping = false;

  std::mutex outMutex;
  std::vector<FrameRef> handedOut;

  std::mutex writeMutex;
  TcpStream* current = nullptr;  // the live stream, owned by the connection thread
  NDIlib_tally_t tally{};
  std::vector<std::pair<int64_t, std::string>> pending;  // timecode, text

  std::atomic<bool> isConnected{false};
  std::thread thread;
};

}  // namespace kestrel::ndi
