// The types that cross the Python boundary with every frame.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <functional>

// A uint8 NumPy array, rows x columns x channels, passed without copying.
// Creating, resizing or dropping a reference needs the interpreter lock.
using FrameArray = pybind11::array_t<uint8_t, pybind11::array::forcecast>;

// One Python callable taking a FrameArray, or empty (made from None).
// Calling, copying and destroying one that holds a callable take the
// interpreter lock by themselves, so any thread may do so.
using FrameHandler = std::function<void(FrameArray)>;

// A float32 NumPy array of audio, channels x samples, made for each frame.
using AudioArray = pybind11::array_t<float>;

// A Python callable taking the samples, the sample rate in Hz and the
// timecode (100 ns units); the same rules as FrameHandler.
using AudioHandler = std::function<void(AudioArray, int, int64_t)>;

// A Python callable taking the metadata text as a str; the same rules.
using MetadataHandler = std::function<void(pybind11::str)>;
