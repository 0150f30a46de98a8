#include <memory>

#include "NDISender.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "TextArgument.h"

namespace py = pybind11;

// No keyword names, policies or call guards: every call keeps the interpreter
// lock and takes its arguments positionally. A wrong `self` is refused as an
// incompatible argument (SelfArgument.h).
void registerNDISender(py::module_& module) {
  using Self = SelfArgument<NDISender>;
  py::class_<NDISender>(module, "NDISender")
      .def(py::init([](const TextArgument& name) { return std::make_unique<NDISender>(name.text); }))
      .def("send", [](Self sender, const FrameArray& frame) { sender->send(frame); })
      .def("setName", [](Self sender, const TextArgument& name) { sender->setName(name.text); });
}
