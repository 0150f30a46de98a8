// The C operations of the library's lifetime.
#include "Library.h"
#include "NDIlib.h"

extern "C" {

bool NDIlib_initialize(void) {
  try {
    return kestrel::ndi::Library::initialize();
  } catch (...) {
    return false;
  }
}

void NDIlib_destroy(void) { kestrel::ndi::Library::destroy(); }

}  // extern "C"
