// HandlerCalls: one walk over a HandlerTable, calling each handler with the
// same arguments, and the reports of handlers that fail: the first failure of
// a handler as a full traceback, then at most one summary line a second
// (FailureThrottle). A failure never leaves the walk, and the handlers after
// the failing one are still called.
//
// Threads: the walk runs on a receive thread with the interpreter lock held
// (it calls Python); every report needs the lock.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <string>

#include "FailureThrottle.h"
#include "HandlerTable.h"

// Who owns the handlers and which kind they are, as the reports name them:
// "NDIReceiver" and "" for frame handlers, "audio " for audio handlers.
struct HandlerKind {
  const char* owner;
  const char* kind;
};

namespace handlerCalls {

// A Python error caught on a receive thread, reported the way Python reports
// an exception that ends a thread: a heading and the traceback on sys.stderr.
void reportPythonError(const std::string& heading, pybind11::error_already_set& error);
// The name as Python shows it: a str, or bytes where it is not UTF-8. Never throws.
std::string printableName(const std::string& name);
// One failure of the handler `name`, reported as `failures` says: a Python
// error in full or as a summary, any other exception by its text.
void reportFailure(const HandlerKind& kind, const std::string& name, FailureThrottle& failures,
                   pybind11::error_already_set* pythonError, const char* what);
// Once per entry: the entry was added from None and is skipped.
void reportEmpty(const HandlerKind& kind, const std::string& name);

}  // namespace handlerCalls

// Calls every handler of `table` in name order with `args`, until `stop` is
// set (checked before each call). Needs the interpreter lock.
template <typename Handler, typename... Args>
void callEachHandler(const HandlerTable<Handler>& table, const HandlerKind& kind,
                     const std::atomic<bool>& stop, const Args&... args) {
  const auto entries = table.snapshot();
  for (const auto& [name, entry] : *entries) {
    if (stop.load()) return;
    if (!entry->handler) {
      if (!entry->emptyReported.exchange(true)) handlerCalls::reportEmpty(kind, name);
      continue;
    }
    try {
      entry->handler(args...);
    } catch (pybind11::error_already_set& error) {
      handlerCalls::reportFailure(kind, name, entry->failures, &error, nullptr);
    } catch (const std::exception& error) {
      handlerCalls::reportFailure(kind, name, entry->failures, nullptr, error.what());
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter ends this thread at shutdown; let it
    } catch (...) {
      handlerCalls::reportFailure(kind, name, entry->failures, nullptr, "unknown exception");
    }
  }
}
