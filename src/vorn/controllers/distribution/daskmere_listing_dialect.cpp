#include "vorn/controllers/distribution/daskmere_listing_dialect.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorn::controllers::distribution {

namespace {

namespace dialect {

enum Space : unsigned char { kNone, kOne, kMaybeWide };

struct Bytes {
  // The bytes that begin a line end (line feed, vertical tab, form feed,
  // carriage return, 0x1C-0x1E), or may (the first bytes of U+0085, U+2028
  // and U+2029).
  bool line_start[256] = {};
  // What a byte says of the white space it may begin.
  unsigned char space[256] = {};
  constexpr Bytes() {
    for (int c : {0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0xc2, 0xe2}) line_start[c] = true;
    for (int c = '\t'; c <= '\r'; ++c) space[c] = kOne;
    for (int c = 0x1c; c <= 0x1f; ++c) space[c] = kOne;
    space[static_cast<unsigned char>(' ')] = kOne;
    for (int c : {0xc2, 0xe1, 0xe2, 0xe3}) space[c] = kMaybeWide;
  }
};
constexpr Bytes kBytes{};

// Byte length of the Unicode white space that starts at `p` (whose first
// byte is 0xC2, 0xE1, 0xE2 or 0xE3), 0 when it is none: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t wide_space(const unsigned char* p, const unsigned char* end) {
  const auto at = [&](std::size_t i) -> unsigned { return p + i < end ? p[i] : 0u; };
  switch (*p) {
    case 0xc2:
      return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;
    case 0xe1:
      return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;
    case 0xe2:
      if (at(1) == 0x80) {
        const unsigned d = at(2);
        return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9f ? 3 : 0;
    case 0xe3:
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace dialect

listing::LineEnd line_end_of(std::string_view text, bool more) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (const auto* at = p; at < end; ++at) {
    if (!dialect::kBytes.line_start[*at]) continue;
    const std::size_t left = static_cast<std::size_t>(end - at);
    const std::size_t here = static_cast<std::size_t>(at - p);
    switch (*at) {
      case '\r':
        if (left == 1) return more ? listing::LineEnd{} : listing::LineEnd{here, 1};
        return {here, at[1] == '\n' ? 2u : 1u};
      case 0xc2:  // U+0085
        if (left == 1) {
          if (more) return {};
          continue;
        }
        if (at[1] == 0x85) return {here, 2};
        continue;
      case 0xe2:  // U+2028, U+2029
        if (left == 1 || (left == 2 && at[1] == 0x80)) {
          if (more) return {};
          continue;
        }
        if (at[1] == 0x80 && (at[2] == 0xa8 || at[2] == 0xa9)) return {here, 3};
        continue;
      default:
        return {here, 1};
    }
  }
  return {};
}

// The fields of a line, separated by runs of white space.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  const auto blank = [&](const unsigned char* at) -> std::size_t {
    switch (dialect::kBytes.space[*at]) {
      case dialect::kOne:
        return 1;
      case dialect::kMaybeWide:
        return dialect::wide_space(at, end);
      default:
        return 0;
    }
  };
  while (true) {
    std::size_t skip;
    while (p < end && (skip = blank(p)) != 0) p += skip;
    if (p == end) return;
    const auto* start = p;
    while (p < end && blank(p) == 0) ++p;
    fields.emplace_back(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
}

bool leading_dst_port(std::string_view field) { return field.substr(0, 4) == "dpt:"; }
bool leading_src_port(std::string_view field) { return field.substr(0, 4) == "spt:"; }

}  // namespace

DistributionListing::DistributionListing()
    : Dialect{.longest_line_end = 3,
              .line_end = &line_end_of,
              .split = &split_fields,
              .dst_port_option = &leading_dst_port,
              .src_port_option = &leading_src_port,
              .rules_before_first_chain = false} {}

}  // namespace vorn::controllers::distribution
