// The one-line layout written through the JSON library for every key and
// scalar: the former writer, which the faster one must match byte for byte.
// Shared by the writer's test and its benchmark.
#pragma once

#include <string>

#include "vorn/base/json.hpp"

namespace vorn::test {

inline void reference_one_line(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
      out += ": ";
      reference_one_line(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      reference_one_line(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

inline std::string reference_one_line(const Json& value) {
  std::string out;
  reference_one_line(value, out);
  return out;
}

}  // namespace vorn::test
