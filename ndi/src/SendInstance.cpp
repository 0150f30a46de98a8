/*
 * Sends video, audio and metadata to every connected receiver that wants them, and collects the
 * tally and metadata they send back. One accept thread per listener turns sockets into links. A
 * send call validates its record, encodes it once into a pooled buffer and offers that same buffer
 * to each interested link. Connection callbacks update the inbox and the combined tally under
 * `mutex` and signal `changed`, on which connectionCount(), tally() and capture() wait. Links must
 * be destroyed without `mutex` held, since that joins threads whose callbacks take it.
 */
#include "SendInstance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "Discovery.h"
#include "Settings.h"
#include "TimeBase.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

namespace {

constexpr size_t linkLimit = 64;

// memcpy that accepts a null source for an empty copy, as records may carry one.
void copyBytes(uint8_t* dst, const void* src, size_t bytes) {
  if (bytes > 0) std::memcpy(dst, src, bytes);
}

// ntohl() puts the first octet in the top byte, so the whole 127.x.x.x block matches, not just one
// address.
bool isLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }

// Holds a clocked caller to the rate when its send returns. The frame is
// queued first, so it never waits for its own slot; the wait is for the
// slot of the next one. A first call, or a caller more than a frame late,
// restarts the clock instead of being let through in a burst to catch up.
class PaceOnReturn {
 public:
  using Clock = std::chrono::steady_clock;

  PaceOnReturn(bool enabled, std::mutex& mutex, Clock::time_point& due, std::chrono::nanoseconds period)
      : enabled(enabled), mutex(mutex), due(due), period(period), called(Clock::now()) {}
  // With a 40 ms period, a first call at 0 sets `due` to 40 and returns then. A call at 45 is
  // within a period of 40, so it returns at 80. One at 130 is past 80 + 40, so the clock restarts
  // there and it returns at 170. Sleeping with the mutex held makes concurrent callers take
  // successive slots.
  ~PaceOnReturn() {
    if (!enabled) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (due == Clock::time_point{} || called > due + period) due = called;
    due += period;
    std::this_thread::sleep_until(due);
  }
  PaceOnReturn(const PaceOnReturn&) = delete;
  PaceOnReturn& operator=(const PaceOnReturn&) = delete;

 private:
  const bool enabled;
  std::mutex& mutex;
  Clock::time_point& due;
  const std::chrono::nanoseconds period;
  const Clock::time_point called;
};

// A record's stride: 0 means packed rows (or channels); a negative one counts
// as 0, which the caller's check against `packedBytes` then refuses.
size_t strideOrPacked(int strideBytes, size_t packedBytes) {
  return strideBytes == 0 ? packedBytes : size_t(std::max(strideBytes, 0));
}

// A header stamped with the time of the send; a timecode asked to be
// synthesized is that time.
MessageHeader stampedHeader(MessageType type, size_t payloadBytes, long long textBytes, int64_t timecode) {
  MessageHeader header;
  header.type = type;
  header.payloadBytes = payloadBytes;
  header.textBytes = uint32_t(textBytes);
  header.timestamp = TimeBase::now100ns();
  header.timecode = timecode == NDIlib_send_timecode_synthesize ? header.timestamp : timecode;
  return header;
}

}  // namespace

SendInstance::SendInstance(const NDIlib_send_create_t& settings, const TransportTimings& timingsIn)
    : timings(timingsIn), clockVideo(settings.clock_video), clockAudio(settings.clock_audio) {
  std::vector<in_addr> addresses = Settings::get().listenAddresses();
  // Loopback last in the URL: a receiver on another host must not try its own loopback first.
  std::stable_partition(addresses.begin(), addresses.end(), [](in_addr a) { return !isLoopback(a); });
  if (addresses.empty())
    throw std::system_error(EADDRNOTAVAIL, std::generic_category(), "no address to listen on");
  // The URL is built from the addresses the listeners report once they exist, so it carries the
  // ports really in use. The advert follows, as it needs the finished URL.
  std::string url = "tcp://";
  for (in_addr address : addresses) {
    listeners.push_back(std::make_unique<TcpListener>(address));
    if (listeners.size() > 1) url += ",";
    url += formatAddress(listeners.back()->localAddress());
  }
  sourceUrl = url;
  const char* name = settings.p_ndi_name ? settings.p_ndi_name : "";
  advert = std::make_unique<SourceAdvert>(sourceDisplayName(name), settings.p_groups ? settings.p_groups : "",
                                          sourceUrl);
  try {
    for (auto& listener : listeners) {
      TcpListener* l = listener.get();
      acceptThreads.emplace_back([this, l] { acceptLoop(*l); });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process. The threads already started are therefore stopped and joined here before
    // the error goes on.
    for (auto& listener : listeners) listener->shutdown();
    for (auto& thread : acceptThreads) thread.join();
    throw;
  }
}

SendInstance::~SendInstance() {
  // The order matters: the advert goes first so that no new receiver is invited, then the accept
  // threads are joined so that none can add a link after the swap below.
  advert.reset();
  for (auto& listener : listeners) listener->shutdown();
  for (auto& thread : acceptThreads) thread.join();
  std::vector<Link> closing;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing.swap(links);
  }
  for (auto& link : closing) link.connection->close();
  closing.clear();  // joins, without `mutex` held: the callbacks take it
}

void SendInstance::acceptLoop(TcpListener& listener) {
  while (!listener.isShutDown()) {
    OwnedFd socket = listener.accept(200);
    // Runs whether or not a socket came in, so ended links give up their places before the limit
    // is checked, even when nobody new connects.
    reapClosed();
    if (!socket) continue;
    try {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (links.size() >= linkLimit) continue;  // the socket closes; the peer retries later
      }
      // Built without `mutex` held, because the callbacks take it. They may run before the link is
      // in `links`, where retally() cannot see it yet; that is why the tally is worked out again
      // after the push below.
      auto connection = std::make_unique<Connection>(
          TcpStream(std::move(socket)), timings, readPool,
          [this](Connection&) {
            std::lock_guard<std::mutex> lock(mutex);
            changed.notify_all();
          },
          [this](Connection&, const ReceivedMessage& message) {
            std::lock_guard<std::mutex> lock(mutex);
            if (message.header.type == MessageType::metadata) {
              FrameRef text = message.payload;
              // Empty metadata can arrive without a payload. A one-byte buffer holding the
              // terminator stands in, so that capture() has a valid empty string to hand out;
              // `size` stays 0 because it leaves the terminator out.
              if (!text) {
                text = readPool.acquire(1);
                text->data()[0] = 0;
                text->size = 0;
              }
              // When the inbox is full the oldest text gives way, so an application that never
              // captures cannot make it grow without bound.
              if (inbox.size() >= metadataLimit) inbox.erase(inbox.begin());
              inbox.push_back({std::move(text), message.header.timecode});
            }
            retally();
            changed.notify_all();
          },
          [this](Connection&) {
            std::lock_guard<std::mutex> lock(mutex);
            retally();
            changed.notify_all();
          });
      std::lock_guard<std::mutex> lock(mutex);
      links.push_back(Link{std::move(connection)});
      retally();
      changed.notify_all();
    } catch (...) {
      // No thread or memory for this receiver: it is turned away, the others go on.
    }
  }
}

void SendInstance::reapClosed() {
  // Declared outside the locked block so that the connections are destroyed after `mutex` is
  // released. Joining them under the lock would deadlock with a callback waiting for it.
  std::vector<Link> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = links.begin(); it != links.end();) {
      if (it->connection->closed()) {
        finished.push_back(std::move(*it));
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Needs `mutex` held. ORs the bits of all open links: receivers with bits 1 and 2 give program and
// preview both on, and when the first one closes program goes off. The version rises only when the
// combined result changes, which is what tally() waits for.
void SendInstance::retally() {
  NDIlib_tally_t now{};
  for (const auto& link : links) {
    if (link.connection->closed()) continue;
    const unsigned bits = link.connection->tallyBits();
    now.on_program = now.on_program || (bits & 1) != 0;
    now.on_preview = now.on_preview || (bits & 2) != 0;
  }
  if (now.on_program != combined.on_program || now.on_preview != combined.on_preview) {
    combined = now;
    ++tallyVersion;
  }
}

// A receiver gets nothing before its hello is done. After that metadata goes to all, audio to all
// but metadata-only receivers, and video is also withheld from audio-only ones.
bool SendInstance::wants(const Connection& connection, MessageType type) {
  if (!connection.helloDone() || connection.closed()) return false;
  const int bandwidth = connection.bandwidth();
  if (type == MessageType::video)
    return bandwidth != NDIlib_recv_bandwidth_metadata_only && bandwidth != NDIlib_recv_bandwidth_audio_only;
  if (type == MessageType::audio) return bandwidth != NDIlib_recv_bandwidth_metadata_only;
  return true;
}

// Lets a send skip the encoding and copying when nobody would take the result. The answer may be
// outdated once the lock is released, so broadcast() asks wants() again for each link.
bool SendInstance::anyoneWants(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& link : links)
    if (wants(*link.connection, type)) return true;
  return false;
}

void SendInstance::broadcast(const FrameRef& message, MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& link : links) {
    if (!wants(*link.connection, type)) continue;
    if (type == MessageType::video)
      link.connection->offerVideo(message);
    else
      link.connection->offerQueued(message);
  }
}

// All checks come before the pacer is made, so a refused record returns at once and uses up no
// clock slot. Empty pictures pass, with or without a data pointer.
void SendInstance::sendVideo(const NDIlib_video_frame_v2_t* frame) {
  if (!frame) return;
  const NDIlib_video_frame_v2_t& f = *frame;
  const uint32_t fourCC = uint32_t(f.FourCC);
  if (f.xres < 0 || f.yres < 0 || f.xres > WireProtocol::maxDimension || f.yres > WireProtocol::maxDimension)
    return;
  // UYVY shares one chroma pair between two pixels, so an odd width such as 1919 has no whole row.
  if (!WireProtocol::knownFourCC(fourCC) || (fourCC == NDIlib_FourCC_video_type_UYVY && f.xres % 2 != 0))
    return;
  if (f.frame_rate_N <= 0 || f.frame_rate_D <= 0) return;
  if (f.frame_format_type < 0 || f.frame_format_type > 3) return;
  const size_t rowBytes = WireProtocol::rowBytes(fourCC, f.xres);
  const size_t strideBytes = strideOrPacked(f.line_stride_in_bytes, rowBytes);
  if (strideBytes < rowBytes) return;
  const size_t pixelBytes = rowBytes * size_t(f.yres);
  if (pixelBytes > 0 && !f.p_data) return;
  long long textBytes = WireProtocol::textBytes(f.p_metadata, 0);
  if (textBytes < 0) textBytes = 0;  // too long to send: the picture goes without it

  // Placed ahead of the early return below, so a clocked caller keeps its rate even with no
  // receiver. Being the oldest local from here on, it is destroyed last and sleeps after the frame
  // is out. A rate of 30000/1001 gives 33366666 ns.
  const PaceOnReturn paced(
      clockVideo, videoMutex, videoDue,
      std::chrono::nanoseconds(int64_t(1e9 * double(f.frame_rate_D) / double(f.frame_rate_N))));
  if (!anyoneWants(MessageType::video)) return;

  MessageHeader header =
      stampedHeader(MessageType::video, pixelBytes + size_t(textBytes), textBytes, f.timecode);
  header.xres = f.xres;
  header.yres = f.yres;
  header.fourCC = fourCC;
  header.frameRateN = f.frame_rate_N;
  header.frameRateD = f.frame_rate_D;
  header.aspectRatio =
      std::isfinite(f.picture_aspect_ratio) && f.picture_aspect_ratio > 0 ? f.picture_aspect_ratio : 0;
  header.frameFormat = f.frame_format_type;

  const size_t total = WireProtocol::headerBytes + size_t(header.payloadBytes);
  // The header must be complete before the first publishReady(), and the buffer is shared from
  // broadcast() on. From then on only bytes beyond the last published mark may be written.
  auto message = videoPool.acquire(total);
  message->size = total;
  uint8_t* at = message->data();
  WireProtocol::encode(header, at);
  at += WireProtocol::headerBytes;
  // Receivers get the frame while it is copied in, about a megabyte at a
  // time, so the copy overlaps the network instead of adding to its latency.
  message->publishReady(WireProtocol::headerBytes);
  broadcast(message, MessageType::video);
  // Rows of 3840 bytes give 273 per chunk, so 1080 rows go out as 273, 273, 273 and 261. The inner
  // max avoids dividing by zero for an empty row, the outer one keeps the loop advancing when a
  // row exceeds a megabyte.
  const size_t rowsPerChunk = std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(rowBytes, 1));
  for (size_t row = 0; row < size_t(f.yres); row += rowsPerChunk) {
    const size_t rows = std::min(rowsPerChunk, size_t(f.yres) - row);
    // Packed rows are copied as one block; otherwise each row is copied alone, which drops the
    // padding, since the message always carries packed rows.
    if (strideBytes == rowBytes) {
      copyBytes(at + row * rowBytes, f.p_data + row * strideBytes, rows * rowBytes);
    } else {
      for (size_t r = row; r < row + rows; ++r)
        std::memcpy(at + r * rowBytes, f.p_data + r * strideBytes, rowBytes);
    }
    message->publishReady(WireProtocol::headerBytes + (row + rows) * rowBytes);
  }
  copyBytes(at + pixelBytes, f.p_metadata, size_t(textBytes));
  // Also needed when there is no text and no row: a picture of height 0 skips the loop, and this
  // call alone marks its message complete.
  message->publishReady(total);
}

void SendInstance::sendAudio(const NDIlib_audio_frame_v2_t& f) {
  if (f.sample_rate <= 0 || f.sample_rate > WireProtocol::maxSampleRate) return;
  if (f.no_channels < 0 || f.no_channels > WireProtocol::maxChannels) return;
  if (f.no_samples < 0 || f.no_samples > WireProtocol::maxSamples) return;
  const size_t channelBytes = size_t(f.no_samples) * sizeof(float);
  const size_t strideBytes = strideOrPacked(f.channel_stride_in_bytes, channelBytes);
  if (strideBytes < channelBytes) return;
  const size_t sampleBytes = channelBytes * size_t(f.no_channels);
  if (sampleBytes > 0 && !f.p_data) return;
  long long textBytes = WireProtocol::textBytes(f.p_metadata, 0);
  if (textBytes < 0) textBytes = 0;

  // An empty block lasts no time and is not clocked. Otherwise the period is the block's duration:
  // 1600 samples at 48000 Hz give 33333333 ns.
  const PaceOnReturn paced(
      clockAudio && f.no_samples > 0, audioMutex, audioDue,
      std::chrono::nanoseconds(int64_t(1e9 * double(f.no_samples) / double(f.sample_rate))));
  if (!anyoneWants(MessageType::audio)) return;

  MessageHeader header =
      stampedHeader(MessageType::audio, sampleBytes + size_t(textBytes), textBytes, f.timecode);
  header.sampleRate = f.sample_rate;
  header.channels = f.no_channels;
  header.samples = f.no_samples;

  auto message = smallPool.acquire(WireProtocol::headerBytes + size_t(header.payloadBytes));
  uint8_t* at = message->data();
  WireProtocol::encode(header, at);
  at += WireProtocol::headerBytes;
  const auto* src = reinterpret_cast<const uint8_t*>(f.p_data);
  // Channels are laid end to end without their stride padding: with 1600 samples each takes 6400
  // bytes, so the second starts at offset 6400. Unlike video, the message is filled completely
  // before it is broadcast.
  for (int channel = 0; channel < f.no_channels; ++channel)
    copyBytes(at + channel * channelBytes, src + channel * strideBytes, channelBytes);
  copyBytes(at + sampleBytes, f.p_metadata, size_t(textBytes));
  message->size = WireProtocol::headerBytes + size_t(header.payloadBytes);
  broadcast(message, MessageType::audio);
}

void SendInstance::sendMetadata(const NDIlib_metadata_frame_t& f) {
  const long long textBytes = WireProtocol::textBytes(f.p_data, f.length);
  // Here the text is the whole message, so one that cannot be sent cancels the call, whereas video
  // and audio go out without theirs.
  if (textBytes < 0) return;
  if (!anyoneWants(MessageType::metadata)) return;
  const MessageHeader header = stampedHeader(MessageType::metadata, size_t(textBytes), textBytes, f.timecode);
  auto message = smallPool.acquire(WireProtocol::headerBytes + size_t(textBytes));
  WireProtocol::encode(header, message->data());
  copyBytes(message->data() + WireProtocol::headerBytes, f.p_data, size_t(textBytes));
  message->size = WireProtocol::headerBytes + size_t(textBytes);
  broadcast(message, MessageType::metadata);
}

// Returns as soon as one receiver has finished its hello, or at the timeout with whatever the
// count is then. Links still greeting or already closed do not count.
int SendInstance::connectionCount(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  auto count = [this] {
    int n = 0;
    for (const auto& link : links) n += link.connection->helloDone() && !link.connection->closed();
    return n;
  };
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count() > 0; });
  return count();
}

bool SendInstance::tally(NDIlib_tally_t* out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // Compares versions, not values: if program goes on and off again between two calls, this still
  // reports a change though the flags look the same. There is one `tallySeen` per instance, so a
  // change is reported to one caller only. `out` is filled even at the timeout.
  changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return tallyVersion != tallySeen; });
  if (out) *out = combined;
  const bool differs = tallyVersion != tallySeen;
  tallySeen = tallyVersion;
  return differs;
}

NDIlib_frame_type_e SendInstance::capture(NDIlib_metadata_frame_t* out, uint32_t timeoutMs) {
  if (!out) return NDIlib_frame_type_none;
  std::unique_lock<std::mutex> lock(mutex);
  if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !inbox.empty(); }))
    return NDIlib_frame_type_none;
  Inbound item = std::move(inbox.front());
  inbox.erase(inbox.begin());
  // The pointer is taken before the reference moves to `handedOut`, which keeps the buffer alive
  // until freeMetadata(). The length counts the terminator: a text of 5 bytes is reported as 6.
  out->p_data = reinterpret_cast<char*>(item.text->data());
  out->length = int(item.text->size + 1);
  out->timecode = item.timecode;
  handedOut.push_back(std::move(item.text));
  return NDIlib_frame_type_metadata;
}

void SendInstance::freeMetadata(const NDIlib_metadata_frame_t* frame) {
  if (!frame || !frame->p_data) return;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = handedOut.begin(); it != handedOut.end(); ++it) {
    // The data address alone identifies the buffer, so the caller may pass a copy of the record.
    // An address not in the list changes nothing.
    if (reinterpret_cast<char*>((*it)->data()) == frame->p_data) {
      handedOut.erase(it);
      return;
    }
  }
}

}  // namespace kestrel::ndi
