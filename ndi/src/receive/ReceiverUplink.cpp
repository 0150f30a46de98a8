/*
 * Writes this receiver's messages back to the sender: its hello, tally, metadata and slot
 * releases. open() adopts a connected stream and replays what a new sender must know; until
 * close(), the other calls write to that stream at once, and without one, tally and metadata are
 * kept for the next open(). One mutex covers the stream pointer, the kept state and whole
 * messages, so messages from several threads never interleave.
 */
#include "ReceiverUplink.h"

#include "Settings.h"
#include "SocketStream.h"
#include "TimeBase.h"

namespace kestrel::ndi {

namespace {
constexpr int userWriteTimeoutMs = 200;
}  // namespace

ReceiverUplink::ReceiverUplink(std::string receiverNameIn, int bandwidthIn)
    : receiverName(receiverNameIn.substr(0, WireProtocol::maxNameBytes)), bandwidth(bandwidthIn) {}

// Needs the mutex held and current set.
bool ReceiverUplink::writeLocked(const MessageHeader& header, const void* payload, size_t payloadBytes) {
  uint8_t bytes[WireProtocol::headerBytes];
  WireProtocol::encode(header, bytes);
  const bool ok = current->writeAll(bytes, sizeof bytes, userWriteTimeoutMs) &&
                  current->writeAll(payload, payloadBytes, userWriteTimeoutMs);
  if (!ok) current->shutdown();  // a half-written message cannot be continued
  return ok;
}

// Returns 0 while closing. A failed write still gives a session number: the stream has been shut
// by then, which ends the caller's reading.
uint64_t ReceiverUplink::open(SocketStream& stream) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closing) return 0;
  current = &stream;
  ++session;
  MessageHeader hello;
  hello.type = MessageType::hello;
  hello.bandwidth = bandwidth;
  // KESTREL_NDI_NETWORK_VIDEO=raw keeps this receiver's video raw from every sender.
  hello.videoCodings = Settings::get().networkVideoRaw ? 0 : WireProtocol::codingCompressed;
  hello.payloadBytes = hello.textBytes = uint32_t(receiverName.size());
  bool ok = writeLocked(hello, receiverName.data(), receiverName.size());
  MessageHeader tallyHeader;
  tallyHeader.type = MessageType::tally;
  tallyHeader.onProgram = tally.on_program;
  tallyHeader.onPreview = tally.on_preview;
  ok = ok && writeLocked(tallyHeader, nullptr, 0) && writeTexts(connectionMetadata) && writeTexts(pending);
  // Connection metadata goes out on each connection, pending texts once; after a failed write the
  // whole pending list waits for the next one.
  if (ok) pending.clear();
  return session;
}

bool ReceiverUplink::writeTexts(const std::vector<std::pair<int64_t, std::string>>& texts) {
  for (const auto& [timecode, text] : texts) {
    MessageHeader header;
    header.type = MessageType::metadata;
    header.payloadBytes = header.textBytes = uint32_t(text.size());
    header.timecode = timecode;
    if (!writeLocked(header, text.data(), text.size())) return false;
  }
  return true;
}

void ReceiverUplink::releaseSlot(uint64_t ofSession, Ring ring, uint32_t slot, uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex);
  // A frame may be freed after a reconnect: a slot leased in session 3 means nothing to the sender
  // of session 4, so its release is not sent.
  if (!current || ofSession != session) return;
  MessageHeader header;
  header.type = MessageType::slotRelease;
  header.ring = ring;
  header.slot = slot;
  header.sequence = sequence;
  writeLocked(header, nullptr, 0);
}

void ReceiverUplink::close() {
  std::lock_guard<std::mutex> lock(mutex);
  // Only the pointer goes, as the stream is the caller's; this has to happen before that stream is
  // destroyed.
  current = nullptr;
}

void ReceiverUplink::shutdown() {
  std::lock_guard<std::mutex> lock(mutex);
  closing = true;
  if (current) current->shutdown();
}

void ReceiverUplink::reopen() {
  std::lock_guard<std::mutex> lock(mutex);
  closing = false;
}

// Unlike shutdown(), leaves closing as it is, so the next connection can still open.
void ReceiverUplink::drop() {
  std::lock_guard<std::mutex> lock(mutex);
  if (current) current->shutdown();
}

bool ReceiverUplink::setTally(const NDIlib_tally_t& value) {
  std::lock_guard<std::mutex> lock(mutex);
  tally = value;
  // True even if the write below fails: the stored value goes out again after the next hello.
  if (!current) return true;
  MessageHeader header;
  header.type = MessageType::tally;
  header.onProgram = value.on_program;
  header.onPreview = value.on_preview;
  writeLocked(header, nullptr, 0);
  return true;
}

namespace {
// The record's text and timecode, as kept until a connection opens; false
// when the text is too long.
bool keptText(const NDIlib_metadata_frame_t& frame, std::pair<int64_t, std::string>& out) {
  const long long textBytes = WireProtocol::textBytes(frame.p_data, frame.length);
  if (textBytes < 0) return false;
  // A synthesized timecode is the time of this call, even if the text then waits for a connection.
  out.first = frame.timecode == NDIlib_send_timecode_synthesize ? TimeBase::now100ns() : frame.timecode;
  out.second.assign(frame.p_data ? frame.p_data : "", size_t(textBytes));
  return true;
}
}  // namespace

// Sent from the next open() on, not over a connection already up.
bool ReceiverUplink::addConnectionMetadata(const NDIlib_metadata_frame_t& frame) {
  std::pair<int64_t, std::string> kept;
  if (!keptText(frame, kept)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (connectionMetadata.size() >= pendingLimit) return false;
  connectionMetadata.push_back(std::move(kept));
  return true;
}

void ReceiverUplink::clearConnectionMetadata() {
  std::lock_guard<std::mutex> lock(mutex);
  connectionMetadata.clear();
}

bool ReceiverUplink::sendMetadata(const NDIlib_metadata_frame_t& frame) {
  std::pair<int64_t, std::string> kept;
  if (!keptText(frame, kept)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!current) {
    if (pending.size() >= pendingLimit) return false;
    pending.push_back(std::move(kept));
    return true;
  }
  MessageHeader header;
  header.type = MessageType::metadata;
  header.payloadBytes = header.textBytes = uint32_t(kept.second.size());
  header.timecode = kept.first;
  // A text whose write fails here is not kept for later.
  return writeLocked(header, kept.second.data(), kept.second.size());
}

}  // namespace kestrel::ndi
