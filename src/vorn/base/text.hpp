// Small text helpers shared by the modules.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::text {

// Blanks, tabs, line ends and the other ASCII white space.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The text without white space at either end.
std::string_view trim(std::string_view text);

// The pieces between line ends, in order; a final line end gives a last,
// empty piece.
std::vector<std::string_view> split_lines(std::string_view text);

// The words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace vorn::text
