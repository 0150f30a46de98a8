// One connected stream socket, TCP or Unix-domain, with blocking helpers
// that move whole buffers and give up when the peer stops making progress.
// On a Unix-domain socket a message may carry descriptors: writeAll() can
// attach one to its first byte, and readExact() collects every descriptor
// that arrives, in order, for takeDescriptor().
//
// Thread rule: one thread may read while another writes; shutdown() may be
// called from any thread at any time and wakes both within a poll interval.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "OwnedFd.h"
#include "PeerIdentity.h"
#include "SourceUrl.h"

namespace kestrel::ndi {

class SocketStream {
 public:
  // Takes over a connected socket and sets it up for streaming (TCP_NODELAY
  // on TCP, blocking calls in short slices). Throws std::system_error.
  explicit SocketStream(OwnedFd connected);
  SocketStream(SocketStream&& other) noexcept;
  SocketStream& operator=(SocketStream&&) = delete;

  // Connects, waiting at most `timeoutMs`. Throws std::system_error naming
  // the peer when the connection cannot be made.
  static SocketStream connect(const sockaddr_in& peer, uint32_t timeoutMs);
  // Connects to the Unix-domain socket of this name in the abstract
  // namespace (no file). Throws std::system_error when nobody listens there.
  static SocketStream connectLocal(const std::string& name);

  // Fills `dst` with exactly `bytes` bytes. False on end of stream, error,
  // shutdown, or when the first byte takes longer than `firstByteTimeoutMs`,
  // or a later one than `stallTimeoutMs` after the last (negative: no limit).
  // What has arrived already is taken in one call. Blocks.
  bool readExact(void* dst, size_t bytes, int firstByteTimeoutMs, int stallTimeoutMs);
  bool readExact(void* dst, size_t bytes, int idleTimeoutMs) {
    return readExact(dst, bytes, idleTimeoutMs, idleTimeoutMs);
  }
  // The same, but false once `deadline` passes, however steadily the bytes
  // trickle in.
  bool readExactBy(void* dst, size_t bytes, std::chrono::steady_clock::time_point deadline);
  // Sends all `bytes` bytes of `src`, with `descriptor` (when >= 0) attached
  // to the first byte. False on error, shutdown, or when the peer accepts no
  // byte for `stallTimeoutMs`. Never raises SIGPIPE. Blocks.
  bool writeAll(const void* src, size_t bytes, int stallTimeoutMs, int descriptor = -1);

  // Writes what fits now without waiting, with `descriptor` (when >= 0) on
  // the first byte: the bytes written, 0 when none fit, -1 on error. A
  // small message on a Unix-domain socket goes whole or not at all.
  long writeNow(const void* src, size_t bytes, int descriptor = -1);

  // Whether a byte is waiting or arrives within `timeoutMs` (end of stream
  // and shutdown count: the next read says so). Blocks.
  bool readableWithin(int timeoutMs);

  // The oldest descriptor received and not yet taken; invalid when none.
  OwnedFd takeDescriptor();

  // The peer's process and user, for a Unix-domain socket; false otherwise.
  bool peerCredentials(pid_t& pid, uid_t& uid) const;
  // Who listens at the other end of a connection this process made
  // (PeerIdentity::ofConnected).
  PeerIdentity connectedPeer() const;

  // TCP: the kernel keeps at most about `bytes` written but not yet sent,
  // and a writer waits for room, so newer frames wait in the sender's own
  // latest-only slot instead of behind older ones in the kernel. False on a
  // Unix-domain socket or when refused.
  bool limitUnsent(int bytes);
  // TCP: bytes written and not yet acknowledged, of them not yet sent, and
  // the smoothed round trip in microseconds; false when unknown.
  bool queued(long& unacknowledged, long& unsent, uint32_t& roundTripUs) const;

  // Ends both directions and wakes blocked readers and writers. Idempotent.
  void shutdown() noexcept;
  bool isShutdown() const { return down.load(std::memory_order_acquire); }

  // The slowest a read of readExact() may go once its first byte came: it
  // ends within stallTimeoutMs plus its bytes at this pace.
  static constexpr uint64_t minimumPaceBytesPerSecond = uint64_t(4) << 20;

  // Descriptors kept for takeDescriptor() at most; a peer that sends more
  // breaks the stream.
  static constexpr size_t descriptorLimit = 8;

 private:
  void keepDescriptors(const void* control, size_t controlBytes);
  // One recv(2), or recvmsg(2) keeping descriptors on a Unix-domain socket;
  // -1 with errno on failure.
  long receiveOnce(uint8_t* at, size_t bytes);
  // One send(2) or sendmsg(2); -1 with errno on failure.
  long sendOnce(const uint8_t* at, size_t bytes, int descriptor, int flags);

  OwnedFd socket;
  std::atomic<bool> down{false};
  bool local = false;
  bool brokenByPeer = false;  // sent more descriptors than kept, or had them cut
  OwnedFd received[descriptorLimit];
  size_t receivedHead = 0;
  size_t receivedCount = 0;
};

}  // namespace kestrel::ndi
