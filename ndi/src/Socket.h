// Owner of one socket descriptor. Move-only; the destructor closes it.
#pragma once

#include <utility>

namespace kestrel::ndi {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : descriptor(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return descriptor; }
  bool valid() const { return descriptor >= 0; }

  // Throws std::system_error naming `what` when the mode cannot be set.
  void setNonBlocking(const char* what, bool nonBlocking = true);

 private:
  void close() noexcept;
  int descriptor = -1;
};

}  // namespace kestrel::ndi
