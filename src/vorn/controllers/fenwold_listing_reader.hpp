// The reader of "iptables -nvL --line-numbers" text behind the filter-table
// listing: one pass over the text, no line copied, each rule handed on as
// views into the text. parse_rule_listing builds the rows from them; the
// one-line writer of the listing writes them out as they come.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::listing {

// One listed rule, its values in RuleRow's field order (Level and Custom
// are always empty and not held here).
struct RuleView {
  std::string_view num, packets, bytes, target, protocol, opt, iin, iout, src, dst, srcport, dstport, Chain;
};

// Where a line ends: `at` bytes into the text, the end itself `size` bytes
// long; `at` is npos when the text holds no (certain) line end.
struct LineEnd {
  std::size_t at = std::string_view::npos;
  std::size_t size = 0;
};

// How a listing divides into lines and fields, and which options give a
// port:
//   longest_line_end: the longest line end, in bytes;
//   line_end(text, more): the first line end of `text`; when `more` text
//     may follow, none for a line end that the next bytes could still
//     change (a longer one, or one at all);
//   split(line, words): the fields of a line, into `words` (cleared first;
//     its storage is reused from line to line);
//   dst_port_option(field), src_port_option(field): the options that give
//     a port;
//   rules_before_first_chain: whether rule lines before the first chain
//     header are read (with an empty chain name).
// A dialect is a value: the reader keeps its own copy.
struct Dialect {
  std::size_t longest_line_end;
  LineEnd (*line_end)(std::string_view text, bool more);
  void (*split)(std::string_view line, std::vector<std::string_view>& words);
  bool (*dst_port_option)(std::string_view field);
  bool (*src_port_option)(std::string_view field);
  bool rules_before_first_chain;
};

// The plain dialect: lines end at "\n", fields are separated by ASCII
// blanks, and an option holding "dpt:" or "spt:" gives a port.
struct PlainListing : Dialect {
  PlainListing();
};

// Reads a listing line by line, as whole text or piece by piece while the
// program still writes it, and calls emit(const RuleView&) for each rule,
// chain by chain, with the lines and fields of the dialect. The views live
// until emit returns.
class RuleReader {
 public:
  using Emit = std::function<void(const RuleView&)>;

  explicit RuleReader(Emit emit, Dialect dialect = PlainListing{});

  // The next piece of the text; a line cut between pieces (or whose line
  // end may go on in the next piece) waits for its end.
  void feed(std::string_view piece);

  // The end of the text: the lines still kept, the last one without a line
  // end.
  void finish();

 private:
  void line(std::string_view line);

  Emit emit_;
  Dialect dialect_;
  std::vector<std::string_view> words_;
  std::string pending_;
  std::string chain_;
  bool in_chain_ = false;
  bool heading_next_ = false;
  // A chain header stands at the start of the listing or after a blank
  // line; a comment ("/* ... */") may span lines, and nothing inside it is
  // a header or a rule.
  bool after_blank_ = true;
  bool in_comment_ = false;
};

// Calls emit(const RuleView&) for every rule of a whole listing.
void for_each_rule(std::string_view text, RuleReader::Emit emit, Dialect dialect = PlainListing{});

}  // namespace vorn::controllers::listing

#pragma GCC visibility pop
