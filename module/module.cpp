// The module entry. PYBIND11_MODULE gives the version check, single-phase
// init, and ImportError with the text of a standard exception that leaves the
// registration.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "Registration.h"

PYBIND11_MODULE(kestrelvid, module) {
  try {
    module.doc() = "Python binding of NDI";
    registerNDISender(module);
    registerNDIReceiver(module);
  } catch (pybind11::error_already_set& error) {
    // A Python error too becomes an ImportError with its text, rather than
    // pybind11's "initialization failed" with the error as its cause.
    throw std::runtime_error(error.what());
  }
}
