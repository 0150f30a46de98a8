// The module's users of the NDI library, counted across receivers and
// senders, so that the library is shut down only when the last of them is
// gone and never under a live one.
#pragma once

class LibraryUsers {
 public:
  // Calls NDIlib_initialize (every construction does). True when the library
  // is usable; only then must release() follow. Thread-safe, does not block.
  static bool acquire();

  // Ends one successful acquire(). When no user is left, the library gets one
  // NDIlib_destroy for every initialisation since it last shut down, which
  // balances a counting library and is harmless to one that is not.
  static void release();
};
