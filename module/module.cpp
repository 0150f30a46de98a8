// The module entry: version check, single-phase init and ImportError on a
// failed registration all come from PYBIND11_MODULE.
#include <pybind11/pybind11.h>

#include "Registration.h"

PYBIND11_MODULE(kestrelvid, module) {
  module.doc() = "Python binding of NDI";
  registerNDISender(module);
  registerNDIReceiver(module);
}
