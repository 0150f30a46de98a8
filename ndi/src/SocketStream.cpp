#include "SocketStream.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace kestrel::ndi {

namespace {

// Upper bound of one blocking call, so that a shutdown is noticed even where
// shutdown(2) does not wake it, and timeouts are checked this often.
constexpr int pollSliceMs = 100;

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

}  // namespace

std::string formatAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

SocketStream::SocketStream(OwnedFd connected) : socket(std::move(connected)) {
  const int one = 1;
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set TCP_NODELAY on stream");
#ifdef SO_NOSIGPIPE
  ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // Blocking calls with a timeout slice move a whole frame in few system
  // calls (MSG_WAITALL), yet still notice a shutdown and a stalled peer.
  socket.setNonBlocking("stream", false);
  timeval slice{0, pollSliceMs * 1000};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set timeouts on stream");
}

SocketStream SocketStream::connect(const sockaddr_in& peer, uint32_t timeoutMs) {
  const std::string name = formatAddress(peer);
  OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::system_error(errno, std::generic_category(), "cannot create socket for " + name);
  s.setNonBlocking(name.c_str());
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS)
      throw std::system_error(errno, std::generic_category(), "cannot connect to " + name);
    pollfd p{s.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, int(std::min<uint32_t>(timeoutMs, 60000)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "cannot connect to " + name);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot connect to " + name);
  }
  return SocketStream(std::move(s));
}

namespace {
bool stalled(std::chrono::steady_clock::time_point lastProgress, int timeoutMs) {
  return timeoutMs >= 0 &&
         std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(timeoutMs);
}
}  // namespace

bool SocketStream::readExact(void* dst, size_t bytes, int idleTimeoutMs) {
  auto* at = static_cast<uint8_t*>(dst);
  auto lastProgress = std::chrono::steady_clock::now();
  while (bytes > 0) {
    if (isShutDown()) return false;
    const ssize_t got = ::recv(socket.get(), at, bytes, MSG_WAITALL);
    if (got > 0) {
      at += got;
      bytes -= size_t(got);
      lastProgress = std::chrono::steady_clock::now();
    } else if (got == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (stalled(lastProgress, idleTimeoutMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool SocketStream::writeAll(const void* src, size_t bytes, int stallTimeoutMs) {
  const auto* at = static_cast<const uint8_t*>(src);
  auto lastProgress = std::chrono::steady_clock::now();
  while (bytes > 0) {
    if (isShutDown()) return false;
    const ssize_t put = ::send(socket.get(), at, bytes, sendFlags);
    if (put > 0) {
      at += put;
      bytes -= size_t(put);
      lastProgress = std::chrono::steady_clock::now();
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stalled(lastProgress, stallTimeoutMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void SocketStream::shutdown() noexcept {
  if (!down.exchange(true, std::memory_order_acq_rel)) ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace kestrel::ndi
