// The C operations of the library's lifetime, through the one guard (CBoundary.h).
#include "CBoundary.h"
#include "Library.h"
#include "NDIlib.h"

using kestrel::ndi::guard;
using kestrel::ndi::Library;

extern "C" {

bool NDIlib_initialize(void) {
  return guard(false, [] { return Library::initialize(); });
}

void NDIlib_destroy(void) {
  guard([] { Library::destroy(); });
}

}  // extern "C"
