// The module's users of the NDI library, counted across receivers and
// senders, so that the library is shut down only when the last of them is
// gone and never under a live one.
#pragma once

#include <memory>

class LibraryUsers {
 public:
  // Calls NDIlib_initialize (every construction does). True when the library
  // is usable; only then must release() follow. Thread-safe, does not block.
  static bool acquire();

  // Ends one successful acquire(). When no user is left, the library gets one
  // NDIlib_destroy for every initialisation since it last shut down, which
  // balances a counting library and is harmless to one that is not.
  static void release();

  // One acquire() shared by several owners (a receiver's finder and its
  // receive connections): release() runs when the last copy goes, on
  // whichever thread drops it. Null when the library cannot start.
  static std::shared_ptr<void> share();
};
