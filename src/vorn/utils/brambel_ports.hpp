// The one reader of TCP ports given by callers, documents and stored lists.
//
// A decimal port reaches iptables only as the decimal text of the integer
// read here: iptables reads "010" as 8, so a number a caller gave never goes
// on as it was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

// A JSON integer, or a text of optional surrounding blanks, an optional '+'
// and decimal digits (leading zeros allowed), whose value is 1..65535.
// Anything else (out of range, 22.5, true, {}, [80], "abc", "", null) gives
// no port.
std::optional<int> read_port(const Json& value);

// The same for a text, as the peer and edge records hold their port.
std::optional<int> read_port(std::string_view text);
// (Texts of either kind are read as texts, never as a JSON value.)
inline std::optional<int> read_port(const std::string& text) { return read_port(std::string_view(text)); }
inline std::optional<int> read_port(const char* text) { return read_port(std::string_view(text)); }

// True exactly for what means "no port match" in a set-configuration
// document's opening: null (a missing value), false, the integer 0 and "".
// The text "0" is not absent: it is port 0, which iptables takes.
bool port_is_absent(const Json& value);

// The destination port of a set-configuration document's opening, as a rule
// gets it: every value but a container goes to iptables in its text form,
// and iptables judges it.
struct OpeningPort {
  enum class Kind {
    none,     // no port match: null (or no key), false, the integer 0 or ""
    number,   // a port iptables takes, 0 to 65535 (the text "0" included);
              // `text` is its canonical decimal text
    text,     // `text` goes to iptables, which may refuse it: a service name
              // or a range as the document gives it, each decimal side of a
              // range rewritten in canonical decimal; a decimal number past
              // 65535 (an integer or a text) in canonical decimal; a negative
              // integer; true as "True" and a fraction as its JSON text
    refused,  // no rule: an array or an object
  };
  Kind kind = Kind::none;
  std::string text;
};

// A decimal text is digits with an optional '+', whatever its value; any
// other text is given on, a text holding a blank (" 22 ") as it is. A range
// "A:B" is cut at its first ':' as iptables cuts it, and a decimal side
// loses its '+' and leading zeros ("010:020" is 10:20, never octal 8:16).
OpeningPort read_opening_port(const Json& value);

}  // namespace vorn::utils

#pragma GCC visibility pop
