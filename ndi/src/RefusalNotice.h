// What a sender says on standard error about the records it refuses: one
// line the first time each reason comes up, then at most one line a second
// counting the refusals since, so a caller that keeps sending bad frames is
// told without the terminal flooding at the frame rate.
//
// Thread rule: thread-safe; never blocks beyond writing a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::ndi {

class RefusalNotice {
 public:
  // `what`: the kind of record, e.g. "video frame".
  explicit RefusalNotice(std::string what) : what(std::move(what)) {}

  // `reason`: a text of static lifetime.
  void note(const char* reason);

 private:
  const std::string what;
  std::mutex mutex;
  std::vector<const char*> said;
  size_t unsaid = 0;
  std::chrono::steady_clock::time_point lastLine{};
};

}  // namespace kestrel::ndi
