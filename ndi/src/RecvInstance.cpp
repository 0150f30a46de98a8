#include "RecvInstance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "ColorConversion.h"
#include "Discovery.h"
#include "TcpStream.h"
#include "TimeBase.h"

namespace kestrel::ndi {

namespace {

constexpr int userWriteTimeoutMs = 200;
constexpr uint32_t resolveTimeoutMs = 250;
constexpr uint32_t connectTimeoutMs = 1000;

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

}  // namespace

std::vector<sockaddr_in> RecvInstance::parseUrl(const std::string& url) {
  std::vector<sockaddr_in> peers;
  std::string rest = url.compare(0, 6, "tcp://") == 0 ? url.substr(6) : url;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size() || item.size() - colon > 6)
      return {};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (::inet_pton(AF_INET, item.substr(0, colon).c_str(), &peer.sin_addr) != 1) return {};
    unsigned long port = 0;
    for (size_t i = colon + 1; i < item.size(); ++i) {
      if (item[i] < '0' || item[i] > '9') return {};
      port = port * 10 + unsigned(item[i] - '0');
    }
    if (port == 0 || port > 65535) return {};
    peer.sin_port = htons(uint16_t(port));
    peers.push_back(peer);
    start = end + 1;
  }
  return peers;
}

RecvInstance::RecvInstance(const NDIlib_recv_create_v3_t& settings, const TransportTimings& timingsIn)
    : timings(timingsIn),
      sourceName(settings.source_to_connect_to.p_ndi_name ? settings.source_to_connect_to.p_ndi_name : ""),
      sourceUrl(settings.source_to_connect_to.p_url_address ? settings.source_to_connect_to.p_url_address
                                                            : ""),
      receiverName(settings.p_ndi_recv_name ? settings.p_ndi_recv_name : ""),
      colorFormat(settings.color_format),
      bandwidth(checkedBandwidth(settings.bandwidth)) {
  if (sourceName.empty() && sourceUrl.empty()) throw std::invalid_argument("no source to connect to");
  if (receiverName.size() > WireProtocol::maxNameBytes) receiverName.resize(WireProtocol::maxNameBytes);
  queue.reserve(videoLimit + audioLimit + metadataLimit + 1);
  handedOut.reserve(64);
  thread = std::thread([this] { run(); });
}

RecvInstance::~RecvInstance() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopping = true;
  }
  queueChanged.notify_all();
  {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (current) current->shutdown();
  }
  thread.join();
}

void RecvInstance::waitBeforeRetry(int delayMs) {
  std::unique_lock<std::mutex> lock(queueMutex);
  queueChanged.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping; });
}

void RecvInstance::run() {
  auto stopped = [this] {
    std::lock_guard<std::mutex> lock(queueMutex);
    return stopping;
  };
  std::string url = sourceUrl;
  // Who publishes the source, once a lookup found it: later lookups take
  // that publisher's source of the name and no other user's.
  Publisher publisher;
  bool first = true;
  int delayMs = 20;
  while (!stopped()) {
    if (!sourceName.empty()) {
      // The first try learns who publishes the URL given, without waiting;
      // later ones look the name up again, since a restarted sender listens
      // on another port.
      const bool hinted = first && !sourceUrl.empty();
      std::string found = hinted ? sourceUrl : std::string();
      Publisher by = publisher;
      if (resolveSource(sourceName, hinted ? 0 : resolveTimeoutMs, found, by)) {
        if (!hinted || found == sourceUrl) {
          url = found;
          publisher = by;
        }
      } else if (publisher.known()) {
        // Not listed now: never the old address, which anyone may listen on
        // once the sender has gone.
        url.clear();
      }
    }
    first = false;
    bool hadSession = false;
    for (const sockaddr_in& peer : parseUrl(url)) {
      if (stopped()) break;
      try {
        TcpStream stream = TcpStream::connect(peer, connectTimeoutMs);
        session(stream);
        hadSession = true;
        break;
      } catch (...) {
        // Refused, unreachable or out of memory: try the next address, then again later.
      }
    }
    if (hadSession) delayMs = 20;
    waitBeforeRetry(delayMs);
    delayMs = std::min(delayMs * 2, 500);
  }
}

bool RecvInstance::writeLocked(const MessageHeader& header, const void* payload, size_t payloadBytes) {
  uint8_t bytes[WireProtocol::headerBytes];
  WireProtocol::encode(header, bytes);
  const bool ok = current->writeAll(bytes, sizeof bytes, userWriteTimeoutMs) &&
                  current->writeAll(payload, payloadBytes, userWriteTimeoutMs);
  if (!ok) current->shutdown();  // a half-written message cannot be continued
  return ok;
}

void RecvInstance::session(TcpStream& stream) {
  {
    std::lock_guard<std::mutex> lock(writeMutex);
    {
      std::lock_guard<std::mutex> stopLock(queueMutex);
      if (stopping) return;
    }
    current = &stream;
    MessageHeader hello;
    hello.type = MessageType::hello;
    hello.bandwidth = bandwidth;
    hello.payloadBytes = hello.textBytes = uint32_t(receiverName.size());
    bool ok = writeLocked(hello, receiverName.data(), receiverName.size());
    MessageHeader tallyHeader;
    tallyHeader.type = MessageType::tally;
    tallyHeader.onProgram = tally.on_program;
    tallyHeader.onPreview = tally.on_preview;
    ok = ok && writeLocked(tallyHeader, nullptr, 0);
    for (const auto& [timecode, text] : pending) {
      MessageHeader header;
      header.type = MessageType::metadata;
      header.payloadBytes = header.textBytes = uint32_t(text.size());
      header.timecode = timecode;
      ok = ok && writeLocked(header, text.data(), text.size());
    }
    if (ok) pending.clear();
  }
  isConnected.store(true, std::memory_order_release);

  MessageReader reader(pool, messageBit(MessageType::keepalive) | messageBit(MessageType::video) |
                                 messageBit(MessageType::audio) | messageBit(MessageType::metadata));
  ReceivedMessage message;
  try {
    while (reader.read(stream, timings.idleTimeoutMs, timings.stallTimeoutMs, message) ==
           MessageReader::Result::message)
      deliver(message);
  } catch (...) {
    // No memory for a frame: this connection ends and a new one is made.
  }
  message.payload.reset();
  isConnected.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(writeMutex);
  current = nullptr;
}

void RecvInstance::deliver(ReceivedMessage& message) {
  const MessageHeader& h = message.header;
  Item item;
  item.header = h;
  if (h.type == MessageType::keepalive) return;
  FrameRef buffer = std::move(message.payload);
  if (!buffer) {
    buffer = pool.acquire(1);
    buffer->data()[0] = 0;
    buffer->size = 0;
  }
  if (h.type == MessageType::metadata) {
    item.buffer = std::move(buffer);
    enqueue(std::move(item), metadataLimit);
    return;
  }
  item.textOffset = size_t(h.payloadBytes) - h.textBytes;
  if (h.type == MessageType::audio) {
    item.buffer = std::move(buffer);
    enqueue(std::move(item), audioLimit);
    return;
  }
  // Video.
  const size_t pixels = size_t(h.xres) * size_t(h.yres);
  item.fourCC = ColorConversion::deliveredFourCC(colorFormat, h.fourCC);
  if (item.fourCC == h.fourCC) {
    item.buffer = std::move(buffer);
  } else if (h.fourCC == NDIlib_FourCC_video_type_UYVY) {
    auto converted = pool.acquire(pixels * 4 + h.textBytes + 1);
    if (item.fourCC == NDIlib_FourCC_video_type_RGBX)
      ColorConversion::convertUYVYToRGBX(buffer->data(), converted->data(), size_t(h.xres), size_t(h.yres));
    else
      ColorConversion::convertUYVYToBGRX(buffer->data(), converted->data(), size_t(h.xres), size_t(h.yres));
    std::memcpy(converted->data() + pixels * 4, buffer->data() + item.textOffset, h.textBytes + 1);
    converted->size = pixels * 4 + h.textBytes;
    item.textOffset = pixels * 4;
    item.buffer = std::move(converted);
  } else {
    ColorConversion::swapRedBlue(buffer->data(), pixels);
    item.buffer = std::move(buffer);
  }
  enqueue(std::move(item), videoLimit);
}

void RecvInstance::enqueue(Item&& item, size_t limit) {
  FrameRef dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    size_t sameKind = 0;
    auto oldest = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->header.type != item.header.type) continue;
      if (sameKind++ == 0) oldest = it;
    }
    if (sameKind >= limit) {
      dropped = std::move(oldest->buffer);
      queue.erase(oldest);
    }
    queue.push_back(std::move(item));
  }
  queueChanged.notify_all();
}

NDIlib_frame_type_e RecvInstance::capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                                          NDIlib_metadata_frame_t* metadata, uint32_t timeoutMs) {
  auto wanted = [&](const Item& item) {
    switch (item.header.type) {
      case MessageType::video:
        return video != nullptr;
      case MessageType::audio:
        return audio != nullptr;
      case MessageType::metadata:
        return metadata != nullptr;
      default:
        return false;
    }
  };
  Item item;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    auto found = queue.end();
    queueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      found = std::find_if(queue.begin(), queue.end(), wanted);
      return stopping || found != queue.end();
    });
    if (found == queue.end()) return NDIlib_frame_type_none;
    item = std::move(*found);
    queue.erase(found);
  }
  const MessageHeader& h = item.header;
  uint8_t* data = item.buffer->data();
  char* text = h.textBytes > 0 ? reinterpret_cast<char*>(data + item.textOffset) : nullptr;
  {
    std::lock_guard<std::mutex> lock(outMutex);
    handedOut.push_back(item.buffer);
  }
  switch (h.type) {
    case MessageType::video:
      video->xres = h.xres;
      video->yres = h.yres;
      video->FourCC = NDIlib_FourCC_video_type_e(item.fourCC);
      video->frame_rate_N = h.frameRateN;
      video->frame_rate_D = h.frameRateD;
      video->picture_aspect_ratio = h.aspectRatio;
      video->frame_format_type = NDIlib_frame_format_type_e(h.frameFormat);
      video->timecode = h.timecode;
      video->p_data = data;
      video->line_stride_in_bytes = int(WireProtocol::rowBytes(item.fourCC, h.xres));
      video->p_metadata = text;
      video->timestamp = h.timestamp;
      return NDIlib_frame_type_video;
    case MessageType::audio:
      audio->sample_rate = h.sampleRate;
      audio->no_channels = h.channels;
      audio->no_samples = h.samples;
      audio->timecode = h.timecode;
      audio->p_data = reinterpret_cast<float*>(data);
      audio->channel_stride_in_bytes = int(size_t(h.samples) * sizeof(float));
      audio->p_metadata = text;
      audio->timestamp = h.timestamp;
      return NDIlib_frame_type_audio;
    default:
      metadata->length = int(h.textBytes + 1);
      metadata->timecode = h.timecode;
      metadata->p_data = reinterpret_cast<char*>(data);
      return NDIlib_frame_type_metadata;
  }
}

namespace {
template <class Vector>
void releaseByAddress(std::mutex& mutex, Vector& handedOut, const void* address) {
  if (!address) return;
  FrameRef released;  // back to the pool after the lock
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& buffer : handedOut) {
    if (buffer->data() == address) {
      released = std::move(buffer);
      buffer = std::move(handedOut.back());
      handedOut.pop_back();
      return;
    }
  }
}
}  // namespace

void RecvInstance::freeVideo(const NDIlib_video_frame_v2_t* frame) {
  if (frame) releaseByAddress(outMutex, handedOut, frame->p_data);
}
void RecvInstance::freeAudio(const NDIlib_audio_frame_v2_t* frame) {
  if (frame) releaseByAddress(outMutex, handedOut, frame->p_data);
}
void RecvInstance::freeMetadata(const NDIlib_metadata_frame_t* frame) {
  if (frame) releaseByAddress(outMutex, handedOut, frame->p_data);
}

bool RecvInstance::setTally(const NDIlib_tally_t& value) {
  std::lock_guard<std::mutex> lock(writeMutex);
  tally = value;
  if (!current) return true;
  MessageHeader header;
  header.type = MessageType::tally;
  header.onProgram = value.on_program;
  header.onPreview = value.on_preview;
  writeLocked(header, nullptr, 0);
  return true;
}

bool RecvInstance::sendMetadata(const NDIlib_metadata_frame_t& frame) {
  const long long textBytes = WireProtocol::textBytes(frame.p_data, frame.length);
  if (textBytes < 0) return false;
  std::lock_guard<std::mutex> lock(writeMutex);
  const int64_t timecode =
      frame.timecode == NDIlib_send_timecode_synthesize ? TimeBase::now100ns() : frame.timecode;
  if (!current) {
    if (pending.size() >= pendingLimit) return false;
    pending.emplace_back(timecode, std::string(frame.p_data ? frame.p_data : "", size_t(textBytes)));
    return true;
  }
  MessageHeader header;
  header.type = MessageType::metadata;
  header.payloadBytes = header.textBytes = uint32_t(textBytes);
  header.timecode = timecode;
  return writeLocked(header, frame.p_data, size_t(textBytes));
}

}  // namespace kestrel::ndi
