// One owned file descriptor, closed on destruction. Not thread-safe.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrel::ndi::discovery {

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
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

}  // namespace kestrel::ndi::discovery
