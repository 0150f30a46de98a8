#include "SendInstance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "CompressedFrame.h"
#include "Discovery.h"
#include "Loopback.h"
#include "OutgoingFrames.h"
#include "Settings.h"
#include "SlotBuffer.h"
#include "SlotLayout.h"
#include "VendorRecords.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

namespace {

std::vector<in_addr> listenAddresses() {
  std::vector<in_addr> addresses = Settings::get().listenAddresses();
  // Loopback last in the URL: a receiver on another host must not try its own loopback first.
  std::stable_partition(addresses.begin(), addresses.end(), [](in_addr a) { return !isLoopback(a); });
  if (addresses.empty())
    throw std::system_error(EADDRNOTAVAIL, std::generic_category(), "no address to listen on");
  return addresses;
}

// Pacing covers periods up to this; a slower rate (1/INT_MAX would hold the
// caller for decades) is sent unclocked.
constexpr double longestClockedSeconds = 10;

std::chrono::nanoseconds periodOf(double units, double perSecond) {
  return std::chrono::nanoseconds(int64_t(1e9 * units / perSecond));
}

bool clockable(double units, double perSecond) { return units / perSecond <= longestClockedSeconds; }

// Whether receivers on this host may get frames through shared memory: asked
// for, and this process can make sealed memory and reopen it read-only.
bool sameHostPath(const TransportTimings& timings) {
  if (!timings.sameHostPath || !Settings::get().sameHostPath) return false;
  try {
    SlotBuffer probe(SlotLayout::unitBytes);
    return true;
  } catch (...) {
    return false;
  }
}

// Writes a frame once into a slot of `ring` for every receiver on the same-host path.
template <class Fill>
void sendThroughRing(SlotRing& ring, const MessageHeader& header, Fill&& fill) {
  SlotRing::Reservation slot;
  if (!ring.reserve(header.payloadBytes, slot)) return;
  WireProtocol::encode(header, slot.data + SlotLayout::headerAt);
  fill(slot.data + SlotLayout::payloadAt);
  slot.data[SlotLayout::payloadAt + header.payloadBytes] = 0;
  ring.publish(slot);
}

}  // namespace

SendInstance::SendInstance(const NDIlib_send_create_t& settings, const TransportTimings& timings)
    : clockVideo(settings.clock_video),
      clockAudio(settings.clock_audio),
      connections(timings, readPool),
      compressor(
          videoPool,
          [this](VideoLevel level, double fps, int quality, uint64_t uncoded) {
            return connections.measureLinksAndReport(level, fps, quality, uncoded);
          },
          [this](VideoLevel level, const FrameRef& message) { connections.broadcastVideo(message, level); }),
      acceptor(listenAddresses(), sameHostPath(timings)),
      sourceUrl(acceptor.url()) {
  sourceName = sourceDisplayName(settings.p_ndi_name ? settings.p_ndi_name : "");
  sourceRecord.p_ndi_name = sourceName.c_str();
  sourceRecord.p_url_address = sourceUrl.c_str();
  advert = std::make_unique<SourceAdvert>(sourceName, settings.p_groups ? settings.p_groups : "", sourceUrl);
  acceptor.start([this](OwnedFd socket, bool local) { connections.add(std::move(socket), local); },
                 [this] { connections.reapClosed(); });
}

SendInstance::~SendInstance() {
  copier.finish();  // its last frame goes to the ring before anything stops
  advert.reset();
  // Then the acceptor stops, then the connections close: members in reverse order.
}

void SendInstance::sendVideo(const NDIlib_video_frame_v2_t* frame) {
  OutgoingFrames::Video video;
  // The frame before may be read until this call: a null frame only waits for that.
  if (!frame) return copier.finish();
  if (const char* reason = OutgoingFrames::checkVideo(*frame, video)) {
    videoRefused.note(reason);
    return;
  }
  connections.noteSentFourCC(video.header.fourCC);
  const double units = double(frame->frame_rate_D), perSecond = double(frame->frame_rate_N);
  const PaceOnReturn paced(clockVideo && clockable(units, perSecond), videoMutex, videoDue,
                           periodOf(units, perSecond));
  SlotRing& ring = connections.ring(Ring::video);
  std::unique_lock<std::mutex> ringLock(ringMutex);
  copier.finish();  // the frame before is announced, and `ringFrame` free
  if (ring.anyMember() && ring.reserve(video.header.payloadBytes, ringFrame)) {
    // Announced by whoever copies the last rows: the caller goes on meanwhile.
    WireProtocol::encode(video.header, ringFrame.data + SlotLayout::headerAt);
    uint8_t* dst = ringFrame.data + SlotLayout::payloadAt;
    copyRows(dst + video.pixelBytes, reinterpret_cast<const uint8_t*>(video.text), video.header.textBytes, 0,
             1);
    dst[video.header.payloadBytes] = 0;
    // A planar picture's later planes here, the first (the largest) by the crew.
    video.forEachRun([&](const uint8_t* src, size_t at, size_t rowBytes, size_t strideBytes, size_t rows) {
      if (at > 0) copyRows(dst + at, src, rowBytes, strideBytes, rows);
    });
    copier.copyThen(dst, video.rows, video.rowBytes, video.strideBytes, video.layout.runs[0].rows,
                    {&SendInstance::announceRingFrame, this});
  }
  ringLock.unlock();
  const unsigned levels = connections.videoLevels();
  const unsigned compressedLevels = levelBit(VideoLevel::full) | levelBit(VideoLevel::preview);
  // A FourCC the codec does not code goes raw to every level, each link
  // taking what it can (a slow one drops frames, newest kept).
  const bool codable = codec::CompressedFrame::knownFourCC(video.header.fourCC);
  const unsigned rawLevels = codable ? levels & levelBit(VideoLevel::raw) : levels;
  FrameRef raw;
  if (rawLevels != 0) {
    const size_t total = WireProtocol::headerBytes + size_t(video.header.payloadBytes);
    FrameRef message = videoPool.acquire(total);
    message->size = total;
    WireProtocol::encode(video.header, message->data());
    // Receivers get the frame while it is copied in, about a megabyte at a
    // time, so the copy overlaps the network instead of adding to its latency.
    message->publishReady(WireProtocol::headerBytes);
    for (VideoLevel level : {VideoLevel::raw, VideoLevel::full, VideoLevel::preview})
      if ((rawLevels & levelBit(level)) != 0) connections.broadcastVideo(message, level);
    OutgoingFrames::copyVideo(video, message->data() + WireProtocol::headerBytes,
                              [&](size_t done) { message->publishReady(WireProtocol::headerBytes + done); });
    raw = std::move(message);
  }
  // Then each compressed level, on its own thread, shared by all its receivers.
  if (!codable || (levels & compressedLevels) == 0) return;
  try {
    compressor.offer(video, levels, raw, copier);
  } catch (const std::system_error&) {
    // No thread for a level: this picture goes without; the next one tries again.
    report::firstFailure("cannot code video");
  }
}

void SendInstance::announceRingFrame(void* self) {
  SendInstance& s = *static_cast<SendInstance*>(self);
  s.connections.ring(Ring::video).publish(s.ringFrame);
}

void SendInstance::sendAudio(const NDIlib_audio_frame_v2_t& f) {
  if (const char* reason = OutgoingFrames::checkAudio(f)) {
    audioRefused.note(reason);
    return;
  }
  const double units = double(f.no_samples), perSecond = double(f.sample_rate);
  const PaceOnReturn paced(clockAudio && f.no_samples > 0 && clockable(units, perSecond), audioMutex,
                           audioDue, periodOf(units, perSecond));
  SlotRing& ring = connections.ring(Ring::audio);
  const bool tcp = connections.anyoneWants(MessageType::audio);
  if (!tcp && !ring.anyMember()) return;
  MessageHeader header;
  FrameRef message = OutgoingFrames::encodeAudio(f, smallPool, header);
  if (!message) return;
  if (ring.anyMember()) {
    sendThroughRing(ring, header, [&](uint8_t* dst) {
      std::memcpy(dst, message->data() + WireProtocol::headerBytes, size_t(header.payloadBytes));
    });
  }
  if (tcp) connections.broadcast(message, MessageType::audio);
}

void SendInstance::sendMetadata(const NDIlib_metadata_frame_t& f) {
  if (const char* reason = OutgoingFrames::checkMetadata(f)) {
    metadataRefused.note(reason);
    return;
  }
  if (!connections.anyoneWants(MessageType::metadata)) return;
  if (FrameRef message = OutgoingFrames::encodeMetadata(f, smallPool))
    connections.broadcast(message, MessageType::metadata);
}

void SendInstance::addConnectionMetadata(const NDIlib_metadata_frame_t& f) {
  if (const char* reason = OutgoingFrames::checkMetadata(f)) {
    metadataRefused.note(reason);
    return;
  }
  if (FrameRef message = OutgoingFrames::encodeMetadata(f, smallPool))
    connections.addConnectionMetadata(message);
}

NDIlib_frame_type_e SendInstance::capture(NDIlib_metadata_frame_t* out, uint32_t timeoutMs) {
  if (!out) return NDIlib_frame_type_none;
  ConnectionSet::Inbound item;
  if (!connections.takeMetadata(timeoutMs, item)) return NDIlib_frame_type_none;
  handedOut.add(item.text);
  VendorRecords::fillMetadata(item.text->data(), item.text->size, item.timecode, *out);
  return NDIlib_frame_type_metadata;
}

void SendInstance::freeMetadata(const NDIlib_metadata_frame_t* frame) {
  if (frame) handedOut.release(frame->p_data);
}

}  // namespace kestrel::ndi
