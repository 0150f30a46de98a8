// Tests that need root or what only root can make here (network namespaces,
// other users' processes and files, a shaped or filtered veth link) skip
// elsewhere, saying why. CI runs as root and sets KESTREL_REQUIRE_ROOT=1:
// there the same want fails the test, so nothing of this kind passes unrun.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool rootRequired() {
  const char* value = std::getenv("KESTREL_REQUIRE_ROOT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Returns from the calling test (or its SetUp) unless `have` holds: skipped,
// or failed where root is required.
#define ROOT_SKIP_UNLESS(have, why)                                              \
  do {                                                                           \
    if (!(have)) {                                                               \
      if (rootRequired()) GTEST_FAIL() << why << ", and KESTREL_REQUIRE_ROOT=1"; \
      GTEST_SKIP() << why;                                                       \
    }                                                                            \
  } while (false)
