// One connected stream socket with blocking helpers that move whole buffers and
// give up when the peer stops making progress.
//
// Thread rule: one thread may read while another writes; shutdown() may be
// called from any thread at any time and wakes both within a poll interval.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "OwnedFd.h"

namespace kestrel::ndi {

class SocketStream {
 public:
  // Takes over a connected socket and sets it up for streaming (TCP_NODELAY,
  // non-blocking). Throws std::system_error.
  explicit SocketStream(OwnedFd connected);
  SocketStream(SocketStream&& other) noexcept
      : socket(std::move(other.socket)), down(other.down.load(std::memory_order_relaxed)) {}
  SocketStream& operator=(SocketStream&&) = delete;

  // Connects, waiting at most `timeoutMs`. Throws std::system_error naming
  // the peer when the connection cannot be made.
  static SocketStream connect(const sockaddr_in& peer, uint32_t timeoutMs);

  // Fills `dst` with exactly `bytes` bytes. False on end of stream, error,
  // shutdown, or when no byte arrives for `idleTimeoutMs` (negative: no
  // limit). Blocks.
  bool readExact(void* dst, size_t bytes, int idleTimeoutMs);
  // Sends all `bytes` bytes of `src`. False on error, shutdown, or when the
  // peer accepts no byte for `stallTimeoutMs`. Never raises SIGPIPE. Blocks.
  bool writeAll(const void* src, size_t bytes, int stallTimeoutMs);

  // Ends both directions and wakes blocked readers and writers. Idempotent.
  void shutdown() noexcept;
  bool isShutDown() const { return down.load(std::memory_order_acquire); }

 private:
  OwnedFd socket;
  std::atomic<bool> down{false};
};

// "a.b.c.d:port"
std::string formatAddress(const sockaddr_in& address);

}  // namespace kestrel::ndi
