// How values from outside stand in the system's messages. Each rendering
// keeps to the lines that have always used it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// `text` with every ASCII control character and DEL written as an escape
// (\n, \r, \t, \xHH) and the backslash doubled, so that text from outside
// (names, hosts, parser messages) stays on one unambiguous log line.
std::string printable(std::string_view text);

// An optional text as it is, "None" when absent.
std::string none_or_text(const std::optional<std::string>& value);

// An optional text through printable(), "None" when absent.
std::string none_or_printable(const std::optional<std::string>& value);

// A value as a scalar is written: a text as it is, null as "None", booleans
// as "True" and "False", anything else as its JSON text.
std::string scalar_text(const Json& value);

// A value kept to one line: a text without control characters as it is,
// anything else (such a text included) as its one-line JSON.
std::string one_line_text(const Json& value);

}  // namespace vorn

#pragma GCC visibility pop
