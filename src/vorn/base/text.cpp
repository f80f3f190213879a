/*
 * Trims and splits text and measures UTF-8 sequences; the pieces returned are views into the
 * caller's text, which must outlive them.
 */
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
    // After a last word that reaches the end of the text, end is npos; the search then finds
    // nothing and the loop ends.
    start = text.find_first_not_of(kWhiteSpace, end);
  }
  return words;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // The position must be below text.size(), so an empty text may not be passed.
  const unsigned char c = static_cast<unsigned char>(text[at]);
  std::size_t len;
  unsigned int cp;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[at + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 41 = 233,
    // U+00E9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // These tests need the decoded value: C0 80 has the right shape but gives 0, which belongs in
  // one byte, and ED A0 80 gives the surrogate U+D800.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace vorn::text
