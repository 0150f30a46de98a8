#include "PtzCommand.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace kestrel::ndi {

std::string PtzCommand::element(const char* command, std::initializer_list<Value> values) {
  std::string text = std::string("<kestrel_ptz command=\"") + command + "\"";
  for (const Value& v : values) {
    if (!std::isfinite(v.value) || v.value < v.low || v.value > v.high) return {};
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", double(v.value));
    text += std::string(" ") + v.name + "=\"" + number + "\"";
  }
  return text + "/>";
}

bool PtzCommand::announcesPtz(const char* text, size_t textBytes) {
  const std::string_view all(text, textBytes);
  for (size_t at = all.find("<kestrel_capabilities"); at != std::string_view::npos;
       at = all.find("<kestrel_capabilities", at + 1)) {
    const std::string_view element = all.substr(at, all.find('>', at) - at);
    const size_t attribute = element.find(" ptz=\"true\"");
    if (attribute != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kestrel::ndi
