// The array argument of send as Python passes it: converted exactly as a
// FrameArray (NumPy's conversion to uint8 with force-cast), and shown as
// one in signatures, while remembering the element type of an ndarray that
// the conversion cast, so that the sender can say so. Converting needs the
// interpreter lock.
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <utility>

#include "FrameTypes.h"

struct FrameArgument {
  FrameArray array;
  // The dtype name of an ndarray whose elements were not uint8; empty when
  // nothing was cast or the object was not an ndarray.
  std::string castFrom;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<FrameArgument> {
  PYBIND11_TYPE_CASTER(FrameArgument, make_caster<FrameArray>::name);

  bool load(handle src, bool convert) {
    make_caster<FrameArray> inner;
    if (!inner.load(src, convert)) return false;
    value.array = cast_op<FrameArray&&>(std::move(inner));
    value.castFrom.clear();
    if (isinstance<array>(src)) {
      const dtype elements = reinterpret_borrow<array>(src).dtype();
      if (elements.char_() != 'B') value.castFrom = elements.attr("name").cast<std::string>();
    }
    return true;
  }
};
}  // namespace detail
}  // namespace pybind11
