#include "vorn/base/shown.hpp"

#include <algorithm>

#include "vorn/base/worker.hpp"

namespace vorn {

std::string none_or_text(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string none_or_printable(const std::optional<std::string>& value) {
  return value ? printable(*value) : "None";
}

std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string one_line_text(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      return text;
  }
  return dump_one_line(value);
}

}  // namespace vorn
