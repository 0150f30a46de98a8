// Owner of one file descriptor (socket, pipe end, directory, file). Move-only;
// the destructor closes it. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace kestrel::ndi {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }

  // Closes without retrying on EINTR: on Linux the descriptor is gone either way.
  void reset() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Throws std::system_error naming `what` when the mode cannot be set.
  void setNonBlocking(const char* what, bool nonBlocking = true) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
      throw std::system_error(errno, std::generic_category(), std::string("cannot configure ") + what);
  }

 private:
  int fd = -1;
};

}  // namespace kestrel::ndi
