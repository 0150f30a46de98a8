#include "StartFailure.h"

#include <atomic>
#include <cstdio>

namespace kestrel::ndi {

void reportStartFailure(const char* what, const std::exception& error) noexcept {
  // Once per process: a program that retries every second must not flood the terminal.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::fprintf(stderr, "kestrel-ndi: cannot create a %s: %s\n", what, error.what());
  std::fflush(stderr);
}

}  // namespace kestrel::ndi
