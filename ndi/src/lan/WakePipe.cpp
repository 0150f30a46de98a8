#include "WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel::ndi::discovery {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create discovery wake pipe");
  readEnd = OwnedFd(fds[0]);
  writeEnd = OwnedFd(fds[1]);
}

void WakePipe::notify() const {
  // A full pipe is readable already: EAGAIN loses nothing.
  const char b = 1;
  while (::write(writeEnd.get(), &b, 1) < 0 && errno == EINTR) {
  }
}

bool WakePipe::drain() const {
  char drained[64];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), drained, sizeof drained);
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return true;
  }
}

}  // namespace kestrel::ndi::discovery
