// The one guard of the C operations. No exception crosses into the caller's
// C: whatever a body throws becomes the operation's documented failure value
// (a null handle, false, 0, no frame), as the vendor's runtime answers, and
// is said: a create operation's as report::startFailure says it, any other
// operation's first failure in the process as "<operation> failed: <why>".
// `operation` defaults to the name of the C operation that calls the guard.
#pragma once

#include <exception>
#include <type_traits>

#include "Report.h"

namespace kestrel::ndi {

// Runs `body()`; on an exception returns `failure`. `creating` names the
// instance a create operation makes ("sender").
template <typename Result, typename Body>
Result guard(Result failure, Body&& body, const char* creating = nullptr,
             const char* operation = __builtin_FUNCTION()) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    if (creating != nullptr) {
      report::startFailure(creating, error);
      return failure;
    }
    report::failed(operation);
  } catch (...) {
    report::failed(operation);
  }
  return failure;
}

// An operation without a result.
template <typename Body>
void guard(Body&& body, const char* operation = __builtin_FUNCTION()) noexcept {
  guard(
      false,
      [&] {
        body();
        return true;
      },
      nullptr, operation);
}

// An operation on an instance: a null handle fails as a throwing body does.
template <typename Object, typename Handle, typename Result, typename Body>
Result guardOn(Handle handle, Result failure, Body&& body,
               const char* operation = __builtin_FUNCTION()) noexcept {
  if (handle == nullptr) return failure;
  return guard(failure, [&] { return body(*reinterpret_cast<Object*>(handle)); }, nullptr, operation);
}

template <typename Object, typename Handle, typename Body>
void guardOn(Handle handle, Body&& body, const char* operation = __builtin_FUNCTION()) noexcept {
  if (handle == nullptr) return;
  guard([&] { body(*reinterpret_cast<Object*>(handle)); }, operation);
}

}  // namespace kestrel::ndi
