// What a receiver sends its sender: the hello that opens every connection,
// its tally, metadata, and on the same-host path the release of every
// shared frame it is done with. Tally and metadata set while no connection
// is up are kept and sent when the next one opens.
//
// Thread rule: thread-safe. No call waits for a slow sender longer than a
// short write timeout; a write that fails ends the connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "NDIlib.h"
#include "WireProtocol.h"

namespace kestrel::ndi {

class SocketStream;

class ReceiverUplink {
 public:
  static constexpr size_t pendingLimit = 16;

  ReceiverUplink(std::string receiverName, int bandwidth);
  ReceiverUplink(const ReceiverUplink&) = delete;
  ReceiverUplink& operator=(const ReceiverUplink&) = delete;

  // Makes `stream` the current connection and writes hello, tally and what
  // is pending. Returns the session's number, 0 once shut down; the stream
  // must outlive close().
  uint64_t open(SocketStream& stream);
  // The current connection has ended.
  void close();
  // No connection opens from now on; the current one is shut down.
  void shutdown();
  // After shutdown(): connections may open again; tally and pending metadata are kept.
  void reopen();
  // The current connection is shut down, to be made again elsewhere.
  void drop();

  bool setTally(const NDIlib_tally_t& tally);
  // Sent only while session `session` is the current one: a later one never
  // held that frame.
  void releaseSlot(uint64_t session, Ring ring, uint32_t slot, uint64_t sequence);
  // Sent now, or kept until connected. False when the text is too long or
  // too much is pending.
  bool sendMetadata(const NDIlib_metadata_frame_t& frame);
  // Sent on every connection that opens from now on, after hello and tally.
  // False when the text is too long or too many are kept.
  bool addConnectionMetadata(const NDIlib_metadata_frame_t& frame);
  void clearConnectionMetadata();

 private:
  bool writeLocked(const MessageHeader& header, const void* payload, size_t payloadBytes);  // needs mutex

  const std::string receiverName;
  const int bandwidth;
  std::mutex mutex;
  SocketStream* current = nullptr;
  uint64_t session = 0;
  bool closing = false;
  NDIlib_tally_t tally{};
  std::vector<std::pair<int64_t, std::string>> pending;  // timecode, text
  std::vector<std::pair<int64_t, std::string>> connectionMetadata;
  bool writeTexts(const std::vector<std::pair<int64_t, std::string>>& texts);  // needs mutex
};

}  // namespace kestrel::ndi
