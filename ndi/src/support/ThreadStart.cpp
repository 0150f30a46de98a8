#include "ThreadStart.h"

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

#include "InjectedFailures.h"
#include "Report.h"

namespace kestrel::ndi {

namespace {

// Throws what std::thread throws (std::system_error, std::bad_alloc).
std::thread launch(const char* name, std::function<void()> body) {
  if (InjectedFailures::take(std::string("start:") + name))
    throw std::system_error(EAGAIN, std::generic_category());
  return std::thread([name, body = std::move(body)] {
    try {
      InjectedFailures::check(std::string("run:") + name);
      body();
    } catch (...) {
      report::stopped(name);
    }
  });
}

std::string cannotStart(const char* name) { return std::string("cannot start the ") + name + " thread"; }

}  // namespace

std::thread startThread(const char* name, std::function<void()> body) {
  try {
    return launch(name, std::move(body));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), cannotStart(name));
  } catch (const std::bad_alloc&) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory), cannotStart(name));
  }
}

std::thread startThreadOrDoWithout(const char* name, const char* without,
                                   std::function<void()> body) noexcept {
  try {
    return launch(name, std::move(body));
  } catch (...) {
    try {
      report::firstFailure(cannotStart(name), without);
    } catch (...) {
    }
    return std::thread();
  }
}

}  // namespace kestrel::ndi
