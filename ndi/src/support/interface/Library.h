// The library's count of users, kept by NDIlib_initialize and NDIlib_destroy.
// The count gates nothing: every instance works whenever it exists, and the
// threads it starts belong to it and end with it. So a destroy while finders,
// senders or receivers are alive, or a destroy without an initialize, can
// never pull anything from under them. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel::ndi {

class Library {
 public:
  // Counts one user. True: the library is usable (it always is on this
  // platform once the process is running).
  static bool initialize();
  // Counts one user less; without a user it does nothing.
  static void destroy();
  // The current count, for tests and diagnostics.
  static uint32_t users();

 private:
  static std::atomic<uint32_t> count;
};

}  // namespace kestrel::ndi
