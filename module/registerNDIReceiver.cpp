#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "NDIReceiver.h"
#include "Registration.h"
#include "SelfArgument.h"
#include "TextArgument.h"

namespace py = pybind11;

namespace {
// The source names, converted as pybind11 converts a vector of strings but
// announced as "List[str]", the spelling of the published signature.
struct SourceNames {
  std::vector<std::string> names;
};
}  // namespace

namespace pybind11 {
namespace detail {
template <>
struct type_caster<SourceNames> {
  PYBIND11_TYPE_CASTER(SourceNames, const_name("List[str]"));
  bool load(handle, bool) { return false; }
  static handle cast(const SourceNames& src, return_value_policy policy, handle parent) {
    return list_caster<std::vector<std::string>, std::string>::cast(src.names, policy, parent);
  }
};
}  // namespace detail
}  // namespace pybind11

// No keyword names, policies or call guards: every call keeps the interpreter
// lock and takes its arguments positionally. A wrong `self` is refused as an
// incompatible argument (SelfArgument.h).
void registerNDIReceiver(py::module_& module) {
  using Self = SelfArgument<NDIReceiver>;
  py::class_<NDIReceiver>(module, "NDIReceiver")
      .def(py::init<>())
      .def("getSourceList", [](Self receiver) { return SourceNames{receiver->getSourceList()}; })
      .def("setSource",
           [](Self receiver, const TextArgument& name) { return receiver->setSource(name.text); })
      .def("getCurrentFrame", [](Self receiver) { return receiver->getCurrentFrame(); })
      .def("addHandler", [](Self receiver, const TextArgument& name,
                            const FrameHandler& handler) { receiver->addHandler(name.text, handler); })
      .def("removeHandler",
           [](Self receiver, const TextArgument& name) { receiver->removeHandler(name.text); });
}
