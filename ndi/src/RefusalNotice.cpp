#include "RefusalNotice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestrel::ndi {

void RefusalNotice::note(const char* reason) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  const bool known =
      std::any_of(said.begin(), said.end(), [&](const char* r) { return std::strcmp(r, reason) == 0; });
  if (!known) {
    said.push_back(reason);
    std::fprintf(stderr, "kestrel-ndi: %s refused: %s\n", what.c_str(), reason);
  } else if (++unsaid, now - lastLine >= std::chrono::seconds(1)) {
    std::fprintf(stderr, "kestrel-ndi: %zu more %ss refused\n", unsaid, what.c_str());
    unsaid = 0;
  } else {
    return;
  }
  std::fflush(stderr);
  lastLine = now;
}

}  // namespace kestrel::ndi
