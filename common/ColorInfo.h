// ColorInfo: the colour information of an HDR (or any) picture, carried with
// each video frame as its metadata element
//   <kestrel_color transfer="pq" primaries="bt2020" matrix="bt2020nc"/>
// which a sender writes and a receiver reads back. Values are short names
// of letters, digits, '.', '_' and '-' (e.g. transfer bt709, pq, hlg;
// primaries bt709, bt2020, p3; matrix bt709, bt2020nc, bt601).
#pragma once

#include <optional>
#include <string>

struct ColorInfo {
  std::string transfer;
  std::string primaries;
  std::string matrix;
};

namespace colorInfo {

// The element; throws std::invalid_argument for an empty value or one with
// another character.
std::string element(const ColorInfo& info);
// The values of the first such element in a frame's metadata text (null:
// none); nullopt when it holds none, or one that lacks a value.
std::optional<ColorInfo> parse(const char* text);

}  // namespace colorInfo
