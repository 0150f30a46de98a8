#include "Socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrel::ndi {

void Socket::setNonBlocking(const char* what, bool nonBlocking) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    throw std::system_error(errno, std::generic_category(), std::string("cannot configure ") + what);
}

void Socket::close() noexcept {
  // Not retried on EINTR: the descriptor is released either way on Linux.
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

}  // namespace kestrel::ndi
