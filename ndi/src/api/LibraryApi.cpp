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

const char* NDIlib_version(void) { return "kestrelvid NDI library " KESTREL_VERSION " (version 4 records)"; }

bool NDIlib_is_supported_CPU(void) { return true; }

}  // extern "C"
