// One receiver: a connection thread that keeps a connection to the source
// (Reconnector), reads its frames, converts them to the colour format asked
// for (ReceiveConversion) and queues them (ReceiveQueue); capture hands the
// oldest out through the vendor's records (VendorRecords) until freed
// (HandedOut). Over TCP frames arrive in pooled buffers; on the same-host
// path they stay in the sender's shared slots (SlotViews), mapped read-only,
// and a frame delivered as sent is handed out from there without a copy.
// A receiver that asked for audio only or metadata only takes nothing else:
// a source that sends it video (or audio) anyway is cut off at the message's
// header, before its payload is read, and the first time is said.
//
// A captured frame is whole and stays valid until freed or until the
// instance is destroyed, whichever comes first: the destructor releases
// every frame not yet freed, so none outlives it (NDIlib.h says the same).
// A frame in a shared slot is the sender's to reuse once it has been held
// longer than the sender's lease timeout (2 s): free frames promptly.
//
// Thread rule: every operation is thread-safe. capture() blocks up to its
// timeout; setTally() and sendMetadata() never wait for a slow sender longer
// than a short write timeout.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FramePool.h"
#include "HandedOut.h"
#include "NDIlib.h"
#include "ReceiveQueue.h"
#include "ReceiverUplink.h"
#include "Reconnector.h"
#include "Report.h"
#include "SourceFollower.h"
#include "TransportTimings.h"
#include "VideoDecompressor.h"

namespace kestrel::ndi {

class SocketStream;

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
                              NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs,
                              int64_t* arrivedNs = nullptr);
  // Records not filled by this instance are ignored.
  void freeVideo(const NDIlib_video_frame_v2_t* frame);
  void freeAudio(const NDIlib_audio_frame_v2_t* frame);
  void freeMetadata(const NDIlib_metadata_frame_t* frame);
  // Whatever this instance handed out that starts at `data`; others are ignored.
  void freeData(const void* data) { handedOut.release(data); }

  // Kept and sent again on every reconnection.
  bool setTally(const NDIlib_tally_t& tally) { return uplink.setTally(tally); }
  // Sent now, or queued until connected. False when the text is too long or
  // the queue is full.
  bool sendMetadata(const NDIlib_metadata_frame_t& frame) { return uplink.sendMetadata(frame); }

  bool connected() const { return isConnected.load(std::memory_order_acquire); }

  // Sent on every connection from now on (ReceiverUplink).
  bool addConnectionMetadata(const NDIlib_metadata_frame_t& frame) {
    return uplink.addConnectionMetadata(frame);
  }
  void clearConnectionMetadata() { uplink.clearConnectionMetadata(); }
  // Whether the source of the current connection announced PTZ (PtzCommand).
  bool ptzSupported() const { return ptzAnnounced.load(std::memory_order_acquire); }
  // A PtzCommand element, sent as metadata; false for an empty one.
  bool sendPtz(const std::string& element);

  // Another source, or none (null). Either way the frames of the previous
  // source still queued are dropped and a capture waiting now returns at
  // once, so none of them is handed out after this returns. With none it
  // returns at once; for a source it joins the previous connection thread
  // (up to a connect timeout) and starts another. Throws
  // std::invalid_argument for a source with neither name nor URL.
  void connect(const NDIlib_source_t* source);

  // Frames queued and dropped from the queue since creation; either may be null.
  void performance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped);

  // Frames waiting for capture now.
  void waiting(NDIlib_recv_queue_t& out);

 private:
  Reconnector::SessionEnd session(SocketStream& stream, Path path);

  const TransportTimings timings;
  const int colorFormat;
  const int bandwidth;  // as checked: video (and audio) not asked for ends a connection
  report::Once unaskedSaid;
  std::unique_ptr<Reconnector> reconnector;
  const bool sameHostAllowed;
  ReceiverUplink uplink;

  FramePool pool{24};
  VideoDecompressor decompressor;  // used by the connection thread only
  ReceiveQueue queue;
  HandedOut handedOut;

  void start();

  std::atomic<bool> isConnected{false};
  std::atomic<bool> ptzAnnounced{false};
  std::mutex connectMutex;  // one connect() at a time
  std::mutex idleMutex;
  std::condition_variable idleChanged;
  bool idle = false;  // connected to no source: captures wait out their timeout
  // Failover and routing: the hints a sender or router gives, and who watches them.
  bool followHint(const ReceivedMessage& message);
  SourceFollower follower{queue, [this] { uplink.drop(); }, timings};
  std::thread thread;
};

}  // namespace kestrel::ndi
