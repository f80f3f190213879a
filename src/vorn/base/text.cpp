#include "vorn/base/text.hpp"

namespace vorn::text {

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = text.find_first_not_of(kWhiteSpace);
  while (start != std::string_view::npos) {
    std::size_t end = text.find_first_of(kWhiteSpace, start);
    words.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    start = text.find_first_not_of(kWhiteSpace, end);
  }
  return words;
}

}  // namespace vorn::text
