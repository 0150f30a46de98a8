// MetadataText: what both classes do with a metadata frame's text: take its
// bytes by the length rule of the C records, and give it to Python as a str.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "NDIlib.h"

namespace metadataText {

// The bytes of the frame's text (p_data not null). The length counts the
// NUL; 0 says the text ends at its NUL.
size_t textBytes(const NDIlib_metadata_frame_t& metadata);
// The text as a str; bytes that are not UTF-8 arrive as U+FFFD rather than
// losing the text. Needs the interpreter lock; throws error_already_set.
pybind11::str toStr(const std::string& text);

}  // namespace metadataText
