#include <string>

#include "NDISender.h"
#include "Registration.h"

namespace py = pybind11;

// No keyword names, policies or call guards: every call keeps the interpreter
// lock and takes its arguments positionally.
void registerNDISender(py::module_& module) {
  py::class_<NDISender>(module, "NDISender")
      .def(py::init<const std::string&>())
      .def("send", &NDISender::send)
      .def("setName", &NDISender::setName);
}
