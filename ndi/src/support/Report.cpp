#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace kestrel::ndi::report {

void line(const std::string& text) noexcept {
  std::fprintf(stderr, "kestrel-ndi: %s\n", text.c_str());
  std::fflush(stderr);
}

void Once::say(const std::string& text) noexcept {
  if (!said.exchange(true)) line(text);
}

void firstFailure(const std::string& what, const char* consequence) noexcept {
  static std::mutex mutex;
  static std::set<std::string> said;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!said.insert(what).second) return;
    }
    const std::string after = consequence != nullptr ? std::string("; ") + consequence : std::string();
    try {
      throw;
    } catch (const std::exception& error) {
      line(what + ": " + error.what() + after);
    } catch (...) {
      line(what + after);
    }
  } catch (...) {
    // Out of memory for the line: nothing said.
  }
}

void firstFailure(const char* what, const char* consequence) noexcept {
  try {
    firstFailure(std::string(what), consequence);
  } catch (...) {
  }
}

void stopped(const char* what) noexcept {
  try {
    firstFailure(std::string(what) + " stopped");
  } catch (...) {
  }
}

void failed(const char* operation) noexcept {
  try {
    firstFailure(std::string(operation) + " failed");
  } catch (...) {
  }
}

void startFailure(const char* what, const std::exception& error) noexcept {
  // A refused setting (a name too long) is the caller's to fix, and said
  // each time; a system failure once per process, since a program that
  // retries every second must not flood the terminal.
  static Once said;
  try {
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr)
      line(std::string(what) + " refused: " + error.what());
    else
      said.say(std::string("cannot create a ") + what + ": " + error.what());
  } catch (...) {
  }
}

void Refusals::note(const char* reason) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  const bool known =
      std::any_of(said.begin(), said.end(), [&](const char* r) { return std::strcmp(r, reason) == 0; });
  try {
    if (!known) {
      said.push_back(reason);
      line(what + " refused: " + reason);
    } else if (++unsaid, now - lastLine >= summaryInterval) {
      line(std::to_string(unsaid) + " more " + what + "s refused");
      unsaid = 0;
    } else {
      return;
    }
  } catch (...) {
    return;  // out of memory for the line: nothing said
  }
  lastLine = now;
}

}  // namespace kestrel::ndi::report
