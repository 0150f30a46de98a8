// The library's one voice on standard error. Every line it says starts with
// "kestrel-ndi: " and goes out whole, with a flush, so lines from several
// threads never interleave. The library says a thing once, or once and then
// a count at most once a second, never at the rate of a caller's loop.
//
// Thread rule: thread-safe; never throws; never blocks beyond writing a line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::ndi::report {

// "kestrel-ndi: <text>".
void line(const std::string& text) noexcept;

// A thing said the first time only, for the life of the process.
class Once {
 public:
  void say(const std::string& text) noexcept;

 private:
  std::atomic<bool> said{false};
};

// Inside a catch block: "<what>: <the text of the exception being handled>"
// (or "<what>" when it is no std::exception), then "; <consequence>" when
// given, the first time `what` comes up in the process; a failure that
// repeats is said once.
void firstFailure(const std::string& what, const char* consequence = nullptr) noexcept;
void firstFailure(const char* what, const char* consequence = nullptr) noexcept;

// Inside a catch block: "<what> stopped: <why>", the first time for `what`
// (a thread's name, or the work that ended), so nothing ends in silence.
void stopped(const char* what) noexcept;

// Inside a catch block: "<operation> failed: <why>", the first time for
// `operation` (a C operation's name).
void failed(const char* operation) noexcept;

// Why the library could not start an instance (a finder, a sender, a
// receiver): the C operations answer with a null handle, as the vendor's
// runtime does, so the reason is said here: a refused setting
// (std::invalid_argument) each time as "<what> refused: ...", the first
// system failure in the process as "cannot create a <what>: ...".
void startFailure(const char* what, const std::exception& error) noexcept;

// Records a sender refuses: the first time each reason comes up in full,
// then at most one line a second counting the refusals since.
class Refusals {
 public:
  // `what`: the kind of record, e.g. "video frame".
  explicit Refusals(std::string what) : what(std::move(what)) {}

  // `reason`: a text of static lifetime.
  void note(const char* reason) noexcept;

 private:
  const std::string what;
  std::mutex mutex;
  std::vector<const char*> said;
  // At most one counting line this often.
  static constexpr std::chrono::seconds summaryInterval{1};
  size_t unsaid = 0;
  std::chrono::steady_clock::time_point lastLine{};
};

}  // namespace kestrel::ndi::report
