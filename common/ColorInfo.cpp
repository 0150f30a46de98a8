#include "ColorInfo.h"

#include <stdexcept>
#include <string_view>

namespace colorInfo {

namespace {

constexpr std::string_view elementName = "<kestrel_color";

bool plainName(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The value of ` name="..."` inside the element; empty when absent.
std::string attribute(std::string_view element, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = element.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  const size_t end = element.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(element.substr(start, end - start));
}

}  // namespace

std::string element(const ColorInfo& info) {
  for (const std::string* value : {&info.transfer, &info.primaries, &info.matrix})
    if (!plainName(*value))
      throw std::invalid_argument("colour values are names of letters, digits, '.', '_' and '-'");
  return std::string(elementName) + " transfer=\"" + info.transfer + "\" primaries=\"" + info.primaries +
         "\" matrix=\"" + info.matrix + "\"/>";
}

std::optional<ColorInfo> parse(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view all(text);
  const size_t at = all.find(elementName);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = all.find('>', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view found = all.substr(at, end - at);
  ColorInfo info{attribute(found, "transfer"), attribute(found, "primaries"), attribute(found, "matrix")};
  if (!plainName(info.transfer) || !plainName(info.primaries) || !plainName(info.matrix)) return std::nullopt;
  return info;
}

}  // namespace colorInfo
