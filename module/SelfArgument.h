// The instance a method is called on, as the bindings take it: an instance of
// the class T (or of a Python subclass) whose native object exists. Nothing
// else converts, so the call raises the argument-mismatch TypeError: None,
// an object of another class, and an instance made by __new__ alone (or whose
// __init__ failed), which pybind11's own conversion of a class argument would
// hand over as uninitialised memory. Shown as the class's dotted name in
// signatures. Converting needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

template <typename T>
struct SelfArgument {
  T* native = nullptr;
  // The Python instance itself, borrowed for the call.
  pybind11::handle object;
  T* operator->() const { return native; }
};

namespace pybind11 {
namespace detail {
template <typename T>
struct type_caster<SelfArgument<T>> {
  PYBIND11_TYPE_CASTER(SelfArgument<T>, make_caster<T>::name);

  bool load(handle src, bool) {
    const type_info* type = get_type_info(typeid(T));
    if (!src || type == nullptr || !PyObject_TypeCheck(src.ptr(), type->type)) return false;
    const value_and_holder self =
        reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type, /*throw_if_missing=*/false);
    if (!self || !self.holder_constructed()) return false;
    value.native = self.value_ptr<T>();
    value.object = src;
    return true;
  }
};
}  // namespace detail
}  // namespace pybind11
