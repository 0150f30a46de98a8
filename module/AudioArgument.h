// The samples argument of sendAudio as Python passes it: any object reaches
// the method, which refuses with a clear TypeError or ValueError what is not
// a float32 NumPy array of shape (channels, samples), rather than the
// argument-mismatch TypeError or a silent cast. Shown as a float32 array in
// signatures. Converting and checking need the interpreter lock.
#pragma once

#include <pybind11/numpy.h>

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>

#include "FrameTypes.h"

struct AudioArgument {
  pybind11::object object;

  // An int16 or int32 array of shape (samples, channels), interleaved, not
  // copied; nullopt for an object of another dtype (planes() then says why).
  // Throws std::invalid_argument for another shape.
  std::optional<pybind11::array> interleaved() const {
    namespace py = pybind11;
    if (!py::isinstance<py::array>(object)) return std::nullopt;
    const auto array = py::reinterpret_borrow<py::array>(object);
    const char type = array.dtype().char_();
    if (type != 'h' && type != 'i') return std::nullopt;
    if (array.ndim() != 2 || array.shape(1) < 1 || array.shape(1) > 64 || array.shape(0) > INT_MAX)
      throw std::invalid_argument(
          "interleaved samples must have shape (samples, channels), 1 to 64 channels");
    return array;
  }

  // The array itself, not copied; throws pybind11::type_error or
  // std::invalid_argument (ValueError) for anything else.
  AudioArray planes() const {
    namespace py = pybind11;
    if (!py::isinstance<py::array>(object))
      throw py::type_error("samples must be a float32 NumPy array of shape (channels, samples), not " +
                           std::string(py::str(py::type::of(object).attr("__name__"))));
    const auto array = py::reinterpret_borrow<py::array>(object);
    if (array.dtype().char_() != 'f')
      throw py::type_error("samples must be float32, not " + array.dtype().attr("name").cast<std::string>());
    if (array.ndim() != 2)
      throw std::invalid_argument("samples must have shape (channels, samples), not " +
                                  std::string(py::str(object.attr("shape"))));
    if (array.shape(0) < 1 || array.shape(0) > INT_MAX || array.shape(1) > INT_MAX)
      throw std::invalid_argument(
          "samples must have 1 to 2147483647 channels and at most 2147483647 samples");
    return AudioArray::ensure(array);
  }
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<AudioArgument> {
  PYBIND11_TYPE_CASTER(AudioArgument, make_caster<AudioArray>::name);

  bool load(handle src, bool) {
    if (!src) return false;
    value.object = reinterpret_borrow<object>(src);
    return true;
  }
};
}  // namespace detail
}  // namespace pybind11
