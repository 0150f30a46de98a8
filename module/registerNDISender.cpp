#include <memory>

#include "NDISender.h"
#include "Registration.h"
#include "TextArgument.h"

namespace py = pybind11;

// No keyword names, policies or call guards: every call keeps the interpreter
// lock and takes its arguments positionally.
void registerNDISender(py::module_& module) {
  py::class_<NDISender>(module, "NDISender")
      .def(py::init([](const TextArgument& name) { return std::make_unique<NDISender>(name.text); }))
      .def("send", &NDISender::send)
      .def("setName", [](NDISender& sender, const TextArgument& name) { sender.setName(name.text); });
}
