// One registration function per class, called in order by the module entry.
// Each needs the interpreter lock and may throw (pybind11 errors or standard
// exceptions), which the module entry turns into ImportError.
#pragma once

#include <pybind11/pybind11.h>

void registerNDISender(pybind11::module_& module);
void registerNDIReceiver(pybind11::module_& module);
