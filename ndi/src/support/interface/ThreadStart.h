// The one way the library starts a thread. The body runs under a catch, so
// a thread that stops on an exception says why, once per thread name in the
// process ("kestrel-ndi: <name> stopped: <why>"); one that returns says
// nothing. `name` names the thread in those lines and must outlive it (a
// literal).
//
// Thread rule: any thread; never waits for the thread it starts.
#pragma once

#include <functional>
#include <thread>

namespace kestrel::ndi {

// Throws std::system_error ("cannot start the <name> thread: ...") when no
// thread can be started; the caller's failure says it (the instance is not
// made, the receiver is turned away).
std::thread startThread(const char* name, std::function<void()> body);

// For a thread the caller can do without: when none can be started, says
// once "cannot start the <name> thread: <why>; <without>" and returns a
// thread that is not joinable.
std::thread startThreadOrDoWithout(const char* name, const char* without,
                                   std::function<void()> body) noexcept;

}  // namespace kestrel::ndi
