// The one reader of TCP ports given by callers, documents and stored lists.
//
// A port reaches iptables only as the decimal text of the integer read here:
// iptables reads "010" as 8, so the text a caller gave never goes on as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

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
// The text "0" is not absent: it is a port that read_port refuses.
bool port_is_absent(const Json& value);

}  // namespace vorn::utils
