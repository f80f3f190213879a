/*
 * Renders optional texts and JSON values for messages, either escaping control characters byte by
 * byte or falling back to JSON text.
 */
#include "vorn/base/shown.hpp"

#include <algorithm>
#include <cstdio>

namespace vorn {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged; as a signed char they would be
  // negative, fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for four characters and the closing null: byte 0x1b becomes \x1b.
          char buffer[5];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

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
    // Taken by reference, so a long text is not copied just to be tested.
    const std::string& text = value.get_ref<const std::string&>();
    if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      return text;
  }
  return dump_one_line(value);
}

}  // namespace vorn
