// Why the library could not start an instance (a finder, a sender, a
// receiver). The C operations answer such a failure as the vendor's runtime
// does, with a null handle, so the reason would be lost: the first one in the
// process goes to standard error as one line. Thread-safe, never throws.
#pragma once

#include <exception>

namespace kestrel::ndi {

// `what` names the instance, e.g. "sender"; the line reads
// "kestrel-ndi: cannot create a sender: <the error's text>".
void reportStartFailure(const char* what, const std::exception& error) noexcept;

}  // namespace kestrel::ndi
