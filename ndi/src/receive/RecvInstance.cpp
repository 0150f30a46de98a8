#include "RecvInstance.h"

#include <stdexcept>

#include "MessageReader.h"
#include "PtzCommand.h"
#include "ReceiveConversion.h"
#include "Report.h"
#include "Settings.h"
#include "SlotLayout.h"
#include "SlotViews.h"
#include "SocketStream.h"
#include "StaleFrames.h"
#include "ThreadStart.h"
#include "TimeBase.h"
#include "VendorRecords.h"

namespace kestrel::ndi {

namespace {

int checkedBandwidth(int asked) {
  switch (asked) {
    case NDIlib_recv_bandwidth_metadata_only:
    case NDIlib_recv_bandwidth_audio_only:
    case NDIlib_recv_bandwidth_lowest:
    case NDIlib_recv_bandwidth_highest:
      return asked;
    default:
      return NDIlib_recv_bandwidth_highest;
  }
}

// The kinds of frame a receiver of `bandwidth` did not ask for: a sender
// that sends them anyway is cut off before their payload is read.
uint32_t unaskedBy(int bandwidth) {
  const uint32_t video = messageBit(MessageType::video) | messageBit(MessageType::compressedVideo);
  switch (bandwidth) {
    case NDIlib_recv_bandwidth_metadata_only:
      return video | messageBit(MessageType::audio);
    case NDIlib_recv_bandwidth_audio_only:
      return video;
    default:
      return 0;
  }
}

const char* bandwidthText(int bandwidth) {
  return bandwidth == NDIlib_recv_bandwidth_metadata_only ? "metadata only" : "audio only";
}

std::string textOrEmpty(const char* text) { return text ? text : ""; }

std::string checkedSourceName(const NDIlib_source_t& source) {
  std::string name = textOrEmpty(source.p_ndi_name);
  if (name.empty() && textOrEmpty(source.p_url_address).empty())
    throw std::invalid_argument("no source to connect to");
  return name;
}

}  // namespace

RecvInstance::RecvInstance(const NDIlib_recv_create_v3_t& settings, const TransportTimings& timingsIn)
    : timings(timingsIn),
      colorFormat(settings.color_format),
      bandwidth(checkedBandwidth(settings.bandwidth)),
      reconnector(std::make_unique<Reconnector>(checkedSourceName(settings.source_to_connect_to),
                                                textOrEmpty(settings.source_to_connect_to.p_url_address),
                                                timingsIn.sameHostPath && Settings::get().sameHostPath)),
      sameHostAllowed(timingsIn.sameHostPath && Settings::get().sameHostPath),
      uplink(textOrEmpty(settings.p_ndi_recv_name), bandwidth) {
  start();
}

RecvInstance::~RecvInstance() {
  queue.stop();
  uplink.shutdown();
  follower.stop();
  if (thread.joinable()) thread.join();
}

void RecvInstance::start() {
  thread = startThread("receiver connection", [this, run = reconnector.get()] {
    run->run(queue, [this](SocketStream& stream, Path path) { return session(stream, path); });
  });
}

void RecvInstance::connect(const NDIlib_source_t* source) {
  std::lock_guard<std::mutex> lock(connectMutex);
  std::unique_ptr<Reconnector> next;
  if (source)
    next = std::make_unique<Reconnector>(checkedSourceName(*source), textOrEmpty(source->p_url_address),
                                         sameHostAllowed);
  {
    // Until a new connection thread runs: captures wait rather than spin on the stopped queue.
    std::lock_guard<std::mutex> idleLock(idleMutex);
    idle = true;
  }
  // Stopping the queue wakes every waiting capture; the session's stream is
  // shut, so the old connection delivers nothing more.
  queue.stop();
  uplink.shutdown();
  if (!source) return;
  if (thread.joinable()) thread.join();
  // It watches for the old source (and no session can start it again now);
  // a hint of the new one starts it again.
  follower.stop();
  queue.restart();
  uplink.reopen();
  reconnector = std::move(next);
  start();
  {
    std::lock_guard<std::mutex> idleLock(idleMutex);
    idle = false;
  }
  idleChanged.notify_all();
}

bool RecvInstance::followHint(const ReceivedMessage& message) {
  const std::string name =
      message.payload
          ? std::string(reinterpret_cast<const char*>(message.payload->data()), message.header.textBytes)
          : std::string();
  follower.start(*reconnector);
  if (message.header.type == MessageType::failover) {
    reconnector->setFailover(name);
    return true;
  }
  // A route elsewhere ends this session with the router; none keeps it.
  reconnector->setRoute(name);
  return name.empty();
}

Reconnector::SessionEnd RecvInstance::session(SocketStream& stream, Path path) {
  Reconnector::SessionEnd end;
  const uint64_t id = uplink.open(stream);
  if (id == 0) return end;
  ptzAnnounced.store(false, std::memory_order_release);
  isConnected.store(true, std::memory_order_release);
  std::shared_ptr<SlotViews> views;
  bool& pathWorks = end.pathWorks;
  const uint32_t unasked = unaskedBy(bandwidth);
  MessageReader reader(pool, WireProtocol::acceptedBy(Direction::toReceiver, path) & ~unasked,
                       {ReceiveQueue::audioSecondsLimit, ReceiveQueue::audioFrameByteLimit});
  MessageReader::Result result = MessageReader::Result::closed;
  ReceivedMessage message;
  bool sentUnasked = false;
  try {
    if (path == Path::local)
      views = SlotViews::create([this, id](Ring ring, uint32_t slot, uint64_t sequence) {
        uplink.releaseSlot(id, ring, slot, sequence);
      });
    QueuedFrame frame;
    StaleFrames staleness;  // per connection: another sender may keep another clock
    // A stale frame goes only for something newer: with nothing behind it, it is the newest there is.
    auto dropStale = [&](const MessageHeader& header) {
      return staleness.stale(header, TimeBase::now100ns()) &&
             stream.readableWithin(StaleFrames::graceMs(header));
    };
    bool leaving = false;
    while (pathWorks && !leaving && !sentUnasked &&
           (result = reader.read(stream, timings.idleTimeoutMs, timings.stallTimeoutMs, message)) ==
               MessageReader::Result::message) {
      if (message.cut) queue.countPartDropped(message.header.type);
      switch (message.header.type) {
        case MessageType::failover:
        case MessageType::route:
          leaving = !followHint(message);
          end.delivered = end.delivered || leaving;  // the next source at once
          break;
        case MessageType::slotBuffer:
          pathWorks = views->install(message.header, stream.takeDescriptor());
          break;
        case MessageType::slotFrame:
          pathWorks = views->lease(message.header, views, frame);
          if (pathWorks && (unasked & messageBit(frame.header.type)) != 0) {
            sentUnasked = true;
            frame = QueuedFrame();
            break;
          }
          if (pathWorks && frame.header.type == MessageType::video && dropStale(frame.header)) {
            queue.countDropped(MessageType::video);
            frame = QueuedFrame();
            break;
          }
          if (pathWorks && ReceiveConversion::fromSlot(frame, colorFormat, pool)) {
            queue.push(std::move(frame));
            end.delivered = true;
          }
          break;
        case MessageType::video:
        case MessageType::compressedVideo:
          // Dropped before it is decoded: a stale frame costs no conversion.
          if (dropStale(message.header)) {
            queue.countDropped(MessageType::video);
            break;
          }
          [[fallthrough]];
        default:
          if (message.header.type == MessageType::metadata && message.payload &&
              PtzCommand::announcesPtz(reinterpret_cast<const char*>(message.payload->data()),
                                       message.header.textBytes))
            ptzAnnounced.store(true, std::memory_order_release);
          // Decoded only for a consumer that takes what is decoded.
          if (message.header.type == MessageType::compressedVideo &&
              queue.refuseBeforeWork(MessageType::video))
            break;
          if (ReceiveConversion::toQueued(message, colorFormat, pool, decompressor, frame)) {
            queue.push(std::move(frame));
            end.delivered = true;
          } else {
            pool.trim();  // a keepalive: the stream went quiet
          }
      }
    }
    // The reader refused its header: nothing of it was read or decoded.
    sentUnasked = sentUnasked || (result == MessageReader::Result::invalid &&
                                  WireProtocol::name(message.header.type) != nullptr &&
                                  (unasked & messageBit(message.header.type)) != 0);
    if (sentUnasked)
      unaskedSaid.say("a source sent frames this receiver did not ask for (" +
                      std::string(bandwidthText(bandwidth)) + "): its connection is cut");
  } catch (...) {
    // No memory for a frame: this connection ends and a new one is made.
    report::stopped("a connection to a source");
  }
  message.payload.reset();
  if (views) views->close();  // frames queued or handed out keep their own slots
  isConnected.store(false, std::memory_order_release);
  uplink.close();
  return end;
}

NDIlib_frame_type_e RecvInstance::capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                                          NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs,
                                          int64_t* arrivedNs) {
  const uint32_t types = (video ? messageBit(MessageType::video) : 0) |
                         (audio ? messageBit(MessageType::audio) : 0) |
                         (metadata ? messageBit(MessageType::metadata) : 0);
  QueuedFrame frame;
  {
    // Connected to nothing: wait as a capture would, or until connect() gives a source.
    std::unique_lock<std::mutex> idleLock(idleMutex);
    if (idle) {
      idleChanged.wait_for(idleLock, std::chrono::milliseconds(timeoutMs), [this] { return !idle; });
      return NDIlib_frame_type_none;
    }
  }
  do {
    if (!queue.take(types, timeoutMs, frame)) return NDIlib_frame_type_none;
    // A frame in a shared slot is handed out only while the slot still holds it.
  } while (frame.slot && !SlotLayout::unchanged(frame.slot, frame.sequence));
  handedOut.add(frame.buffer);
  if (arrivedNs) *arrivedNs = frame.queuedAtNs;
  switch (frame.header.type) {
    case MessageType::video:
      VendorRecords::fillVideo(frame, *video);
      return NDIlib_frame_type_video;
    case MessageType::audio:
      VendorRecords::fillAudio(frame, *audio);
      return NDIlib_frame_type_audio;
    default:
      VendorRecords::fillMetadata(frame.buffer->data(), frame.header.textBytes, frame.header.timecode,
                                  *metadata);
      return NDIlib_frame_type_metadata;
  }
}

bool RecvInstance::sendPtz(const std::string& element) {
  if (element.empty()) return false;
  NDIlib_metadata_frame_t frame;
  frame.length = int(element.size() + 1);
  frame.p_data = const_cast<char*>(element.c_str());
  return uplink.sendMetadata(frame);
}

namespace {
void fillPerformance(const int64_t (&byKind)[3], NDIlib_recv_performance_t* out) {
  if (!out) return;
  out->video_frames = byKind[0];
  out->audio_frames = byKind[1];
  out->metadata_frames = byKind[2];
}
}  // namespace

void RecvInstance::performance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped) {
  const ReceiveQueue::Counts counts = queue.counts();
  fillPerformance(counts.pushed, total);
  fillPerformance(counts.dropped, dropped);
}

void RecvInstance::waiting(NDIlib_recv_queue_t& out) {
  const ReceiveQueue::Waiting now = queue.waiting();
  out.video_frames = now.byKind[0];
  out.audio_frames = now.byKind[1];
  out.metadata_frames = now.byKind[2];
}

void RecvInstance::freeVideo(const NDIlib_video_frame_v2_t* frame) {
  if (frame) handedOut.release(frame->p_data);
}
void RecvInstance::freeAudio(const NDIlib_audio_frame_v2_t* frame) {
  if (frame) handedOut.release(frame->p_data);
}
void RecvInstance::freeMetadata(const NDIlib_metadata_frame_t* frame) {
  if (frame) handedOut.release(frame->p_data);
}

}  // namespace kestrel::ndi
