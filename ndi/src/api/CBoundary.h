// The one guard of the C operations. No exception crosses into the caller's
// C: whatever a body throws becomes the operation's documented failure value
// (a null handle, false, 0, no frame), as the vendor's runtime answers.
#pragma once

#include <exception>
#include <type_traits>

#include "Report.h"

namespace kestrel::ndi {

// Runs `body()`; on an exception returns `failure`. `creating` names the
// instance a create operation makes ("sender"), whose failure is reported.
template <typename Result, typename Body>
Result guard(Result failure, Body&& body, const char* creating = nullptr) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    if (creating != nullptr) report::startFailure(creating, error);
  } catch (...) {
  }
  return failure;
}

// An operation without a result.
template <typename Body>
void guard(Body&& body) noexcept {
  guard(false, [&] {
    body();
    return true;
  });
}

// An operation on an instance: a null handle fails as a throwing body does.
template <typename Object, typename Handle, typename Result, typename Body>
Result guardOn(Handle handle, Result failure, Body&& body) noexcept {
  if (handle == nullptr) return failure;
  return guard(failure, [&] { return body(*reinterpret_cast<Object*>(handle)); });
}

template <typename Object, typename Handle, typename Body>
void guardOn(Handle handle, Body&& body) noexcept {
  if (handle == nullptr) return;
  guard([&] { body(*reinterpret_cast<Object*>(handle)); });
}

}  // namespace kestrel::ndi
