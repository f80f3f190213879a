// Small text helpers shared by the modules.
#pragma once

#include <string_view>
#include <vector>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::text {

// Blanks, tabs, line ends and the other ASCII white space.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The text without white space at either end.
std::string_view trim(std::string_view text);

// The pieces between line ends, in order; a final line end gives a last,
// empty piece.
std::vector<std::string_view> split_lines(std::string_view text);

// Calls `visit` with each piece between line ends, in order (a final line
// end gives a last, empty piece), without holding them all at once: for
// whole files, where a list of every line would be as large again.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    visit(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// The words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII; no
// overlong form, no surrogate, nothing above U+10FFFF), or 0 when the bytes
// there break UTF-8 or run past the end.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

}  // namespace vorn::text

#pragma GCC visibility pop
