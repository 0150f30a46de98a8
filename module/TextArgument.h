// A text argument as Python passes it: a str (encoded to UTF-8, strictly;
// NUL characters kept) or bytes (taken as they are). Nothing else converts,
// bytearray included, which pybind11's own string conversion would accept.
// Shown as "str" in signatures. Converting needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

struct TextArgument {
  std::string text;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<TextArgument> {
  PYBIND11_TYPE_CASTER(TextArgument, const_name("str"));

  bool load(handle src, bool convert) {
    if (!src || PyByteArray_Check(src.ptr())) return false;
    make_caster<std::string> inner;
    if (!inner.load(src, convert)) return false;
    value.text = cast_op<std::string&&>(std::move(inner));
    return true;
  }
};
}  // namespace detail
}  // namespace pybind11
