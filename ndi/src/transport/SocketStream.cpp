#include "SocketStream.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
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

// Room for the descriptors of one read; more than a peer may send at once,
// so that a flood is seen (and refused) rather than cut silently.
constexpr size_t descriptorsPerRead = SocketStream::descriptorLimit;

bool isLocalSocket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

bool stalled(std::chrono::steady_clock::time_point lastProgress, int timeoutMs) {
  return timeoutMs >= 0 &&
         std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(timeoutMs);
}

}  // namespace

SocketStream::SocketStream(OwnedFd connected) : socket(std::move(connected)) {
  local = isLocalSocket(socket.get());
  const int one = 1;
  if (!local && ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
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

SocketStream::SocketStream(SocketStream&& other) noexcept
    : socket(std::move(other.socket)),
      down(other.down.load(std::memory_order_relaxed)),
      local(other.local),
      brokenByPeer(other.brokenByPeer),
      receivedHead(other.receivedHead),
      receivedCount(other.receivedCount) {
  for (size_t i = 0; i < descriptorLimit; ++i) received[i] = std::move(other.received[i]);
  other.receivedCount = 0;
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

SocketStream SocketStream::connectLocal(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof address.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "cannot connect to local socket " + name);
  name.copy(address.sun_path + 1, name.size());
  OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::system_error(errno, std::generic_category(), "cannot create local socket for " + name);
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int result;
  do {
    result = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    throw std::system_error(errno, std::generic_category(), "cannot connect to local socket " + name);
  return SocketStream(std::move(s));
}

void SocketStream::keepDescriptors(const void* control, size_t controlBytes) {
  msghdr header{};
  header.msg_control = const_cast<void*>(control);
  header.msg_controllen = controlBytes;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      OwnedFd owned(fd);
      if (receivedCount == descriptorLimit) {
        brokenByPeer = true;  // `owned` closes it
        continue;
      }
      received[(receivedHead + receivedCount++) % descriptorLimit] = std::move(owned);
    }
  }
}

long SocketStream::receiveOnce(uint8_t* at, size_t bytes) {
  if (!local) return long(::recv(socket.get(), at, bytes, MSG_WAITALL));
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptorsPerRead)];
  iovec part{at, bytes};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket.get(), &header, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  if (got >= 0 && header.msg_controllen > 0) keepDescriptors(control, header.msg_controllen);
  if (got >= 0 && (header.msg_flags & MSG_CTRUNC) != 0) brokenByPeer = true;
  return long(got);
}

bool SocketStream::readExact(void* dst, size_t bytes, int firstByteTimeoutMs, int stallTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto* at = static_cast<uint8_t*>(dst);
  int idleTimeoutMs = firstByteTimeoutMs;
  auto lastProgress = Clock::now();
  // Once the first byte came, the whole read has its deadline: a byte now
  // and then keeps no read (and the memory waiting for it) going for long.
  const auto allowance = std::chrono::milliseconds(stallTimeoutMs < 0 ? 0 : stallTimeoutMs) +
                         std::chrono::milliseconds(uint64_t(bytes) * 1000 / minimumPaceBytesPerSecond);
  Clock::time_point deadline = Clock::time_point::max();
  while (bytes > 0) {
    if (isShutdown() || brokenByPeer) return false;
    const long got = receiveOnce(at, bytes);
    if (got > 0) {
      if (deadline == Clock::time_point::max() && stallTimeoutMs >= 0) deadline = Clock::now() + allowance;
      at += got;
      bytes -= size_t(got);
      lastProgress = Clock::now();
      idleTimeoutMs = stallTimeoutMs;
      if (bytes > 0 && lastProgress >= deadline) return false;
    } else if (got == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (stalled(lastProgress, idleTimeoutMs) || Clock::now() >= deadline) return false;
    } else {
      return false;
    }
  }
  return !brokenByPeer;
}

bool SocketStream::readExactBy(void* dst, size_t bytes, std::chrono::steady_clock::time_point deadline) {
  auto* at = static_cast<uint8_t*>(dst);
  while (bytes > 0) {
    if (isShutdown() || brokenByPeer || std::chrono::steady_clock::now() >= deadline) return false;
    const long got = receiveOnce(at, bytes);
    if (got > 0) {
      at += got;
      bytes -= size_t(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;
    }
  }
  return !brokenByPeer;
}

long SocketStream::sendOnce(const uint8_t* at, size_t bytes, int descriptor, int flags) {
  if (descriptor < 0) return long(::send(socket.get(), at, bytes, sendFlags | flags));
  if (!local || bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{const_cast<uint8_t*>(at), bytes};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
  return long(::sendmsg(socket.get(), &header, sendFlags | flags));
}

long SocketStream::writeNow(const void* src, size_t bytes, int descriptor) {
  if (isShutdown()) return -1;
  long put;
  do {
    put = sendOnce(static_cast<const uint8_t*>(src), bytes, descriptor, MSG_DONTWAIT);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return put;
}

bool SocketStream::writeAll(const void* src, size_t bytes, int stallTimeoutMs, int descriptor) {
  const auto* at = static_cast<const uint8_t*>(src);
  auto lastProgress = std::chrono::steady_clock::now();
  if (descriptor >= 0 && (!local || bytes == 0)) return false;
  while (bytes > 0) {
    if (isShutdown()) return false;
    const long put = sendOnce(at, bytes, descriptor, 0);
    if (put > 0) {
      descriptor = -1;  // it went with the first byte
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

bool SocketStream::readableWithin(int timeoutMs) {
  if (isShutdown()) return true;
  pollfd p{socket.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  return ready != 0;  // an error is for the next read to say
}

OwnedFd SocketStream::takeDescriptor() {
  if (receivedCount == 0) return OwnedFd();
  OwnedFd fd = std::move(received[receivedHead]);
  receivedHead = (receivedHead + 1) % descriptorLimit;
  --receivedCount;
  return fd;
}

bool SocketStream::peerCredentials(pid_t& pid, uid_t& uid) const {
  if (!local) return false;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  pid = credentials.pid;
  uid = credentials.uid;
  return true;
}

PeerIdentity SocketStream::connectedPeer() const { return PeerIdentity::ofConnected(socket.get()); }

void SocketStream::shutdown() noexcept {
  if (!down.exchange(true, std::memory_order_acq_rel)) ::shutdown(socket.get(), SHUT_RDWR);
}

bool SocketStream::limitUnsent(int bytes) {
  if (local) return false;
  return ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

bool SocketStream::queued(long& unacknowledged, long& unsent, uint32_t& roundTripUs) const {
  if (local) return false;
  int outq = 0, notSent = 0;
  tcp_info info{};
  socklen_t infoBytes = sizeof info;
  if (::ioctl(socket.get(), SIOCOUTQ, &outq) != 0 || ::ioctl(socket.get(), SIOCOUTQNSD, &notSent) != 0 ||
      ::getsockopt(socket.get(), IPPROTO_TCP, TCP_INFO, &info, &infoBytes) != 0)
    return false;
  unacknowledged = outq;
  unsent = notSent;
  roundTripUs = info.tcpi_rtt;
  return true;
}

}  // namespace kestrel::ndi
