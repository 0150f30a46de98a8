// The metadata elements of PTZ: the command a receiver sends its source,
// <kestrel_ptz command="zoom" value="0.5"/>, one attribute per value, and
// the capability a source announces in its connection metadata,
// <kestrel_capabilities ptz="true"/>.
//
// Thread rule: plain functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace kestrel::ndi {

struct PtzCommand {
  struct Value {
    const char* name;
    float value;
    float low;  // the range the value must lie in, both ends included
    float high;
  };
  // The element, or empty when a value is out of its range or not a number.
  static std::string element(const char* command, std::initializer_list<Value> values = {});
  // Whether a metadata text a source sent holds the capability.
  static bool announcesPtz(const char* text, size_t textBytes);
};

}  // namespace kestrel::ndi
