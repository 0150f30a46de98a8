#include "SocketListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <system_error>

#include "SocketStream.h"

namespace kestrel::ndi {

SocketListener::SocketListener(in_addr address, uint16_t port) {
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  const std::string name = formatAddress(local);
  socket = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw std::system_error(errno, std::generic_category(), "cannot create socket for " + name);
  const int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot bind " + name);
  listenOn(name);
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the address of " + name);
}

SocketListener::SocketListener(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof address.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "cannot bind local socket " + name);
  name.copy(address.sun_path + 1, name.size());  // sun_path[0] == 0: the abstract namespace
  socket = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw std::system_error(errno, std::generic_category(), "cannot create local socket " + name);
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot bind local socket " + name);
  listenOn("local socket " + name);
}

void SocketListener::listenOn(const std::string& what) {
  // As long a backlog as the system allows (the kernel clamps it to
  // net.core.somaxconn): a burst of connects is accepted, not left to retry.
  if (::listen(socket.get(), INT_MAX) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot listen on " + what);
  socket.setNonBlocking(what.c_str());
}

OwnedFd SocketListener::accept(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!isShutdown()) {
    const int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return OwnedFd(fd);
    const int error = errno;
    const bool starved = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (!starved && error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED)
      return OwnedFd();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return OwnedFd();
    // Out of descriptors keeps the socket readable: the slice stops a busy loop
    // and bounds how late a shutdown is seen where it does not wake poll.
    pollfd p{socket.get(), POLLIN, 0};
    if (starved) p.events = 0;
    ::poll(&p, 1, int(std::min<long long>(left, 100)));
  }
  return OwnedFd();
}

void SocketListener::shutdown() noexcept {
  down.store(true, std::memory_order_release);
  ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace kestrel::ndi
