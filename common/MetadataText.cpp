#include "MetadataText.h"

#include <cstring>

namespace py = pybind11;

namespace metadataText {

size_t textBytes(const NDIlib_metadata_frame_t& metadata) {
  return metadata.length > 0 ? strnlen(metadata.p_data, static_cast<size_t>(metadata.length))
                             : std::strlen(metadata.p_data);
}

py::str toStr(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace metadataText
