#include <memory>

#include "FrameArgument.h"
#include "NDISender.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "TextArgument.h"

namespace py = pybind11;

// No keyword names, policies or call guards: every call takes its arguments
// positionally and enters with the interpreter lock, which only the sender
// itself gives up. A wrong `self` is refused as an incompatible argument
// (SelfArgument.h).
void registerNDISender(py::module_& module) {
  using Self = SelfArgument<NDISender>;
  py::class_<NDISender>(module, "NDISender")
      .def(py::init([](const TextArgument& name) { return std::make_unique<NDISender>(name.text); }))
      .def("send",
           [](Self sender, const FrameArgument& frame) {
             if (!frame.castFrom.empty()) sender->noteCast(frame.castFrom);
             sender->send(frame.array);
           })
      .def("setName", [](Self sender, const TextArgument& name) { sender->setName(name.text); });
}
