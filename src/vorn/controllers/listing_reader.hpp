// The reader of "iptables -nvL --line-numbers" text behind the filter-table
// listing: one pass over the text, no line copied, each rule handed on as
// views into the text. parse_rule_listing builds the rows from them; the
// one-line writer of the listing writes them out as they come.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::controllers::listing {

// One listed rule, its values in RuleRow's field order (Level and Custom
// are always empty and not held here).
struct RuleView {
  std::string_view num, packets, bytes, target, protocol, opt, iin, iout, src, dst, srcport, dstport, Chain;
};

struct BlankTable {
  bool table[256] = {};
  constexpr BlankTable() {
    for (char c : {' ', '\t', '\n', '\r', '\f', '\v'}) table[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr BlankTable kBlanks;

inline bool is_blank(char c) { return kBlanks.table[static_cast<unsigned char>(c)]; }

// The words of `text` separated by runs of white space, into `words`
// (cleared first; its storage is reused from line to line).
inline void split_words_into(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  const char* at = text.data();
  const char* end = at + text.size();
  while (true) {
    while (at < end && is_blank(*at)) ++at;
    if (at == end) return;
    const char* start = at;
    while (at < end && !is_blank(*at)) ++at;
    words.emplace_back(start, static_cast<std::size_t>(at - start));
  }
}

// The port of an option such as "dpt:80": the text between the first and
// the second colon.
inline std::string_view port_of(std::string_view option) {
  std::size_t first = option.find(':');
  std::size_t second = option.find(':', first + 1);
  return option.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

// Where a line ends: `at` bytes into the text, the end itself `size` bytes
// long; `at` is npos when the text holds no (certain) line end.
struct LineEnd {
  std::size_t at = std::string_view::npos;
  std::size_t size = 0;
};

// How a listing divides into lines and fields, and which options give a
// port. The reader takes the dialect as a class of static members:
//   kLongestLineEnd: the longest line end, in bytes;
//   line_end(text, more): the first line end of `text`; when `more` text
//     may follow, none for a line end that the next bytes could still
//     change (a longer one, or one at all);
//   split(line, words): the fields of a line;
//   dst_port_option(field), src_port_option(field): the options that give
//     a port;
//   kRulesBeforeFirstChain: whether rule lines before the first chain
//     header are read (with an empty chain name).
// This one: lines end at "\n", fields are separated by ASCII blanks, and an
// option holding "dpt:" or "spt:" gives a port.
struct PlainListing {
  static constexpr std::size_t kLongestLineEnd = 1;
  static LineEnd line_end(std::string_view text, bool /*more*/) { return {text.find('\n'), 1}; }
  static void split(std::string_view line, std::vector<std::string_view>& words) { split_words_into(line, words); }
  static bool dst_port_option(std::string_view field) { return field.find("dpt:") != std::string_view::npos; }
  static bool src_port_option(std::string_view field) { return field.find("spt:") != std::string_view::npos; }
  static constexpr bool kRulesBeforeFirstChain = true;
};

// Reads a listing line by line, as whole text or piece by piece while the
// program still writes it, and calls emit(const RuleView&) for each rule,
// chain by chain, with the lines and fields of the dialect `Syntax`. The
// views live until emit returns.
template <class Emit, class Syntax = PlainListing>
class RuleReader {
 public:
  explicit RuleReader(Emit emit, Syntax = {}) : emit_(std::move(emit)) { words_.reserve(32); }

  // The next piece of the text; a line cut between pieces (or whose line
  // end may go on in the next piece) waits for its end.
  void feed(std::string_view piece) {
    if (!pending_.empty()) {
      // The cut line ends at the first line end of the piece, or sooner, at
      // one that begins in the last bytes kept and goes on in the piece.
      LineEnd in_piece = Syntax::line_end(piece, true);
      const std::size_t taken =
          in_piece.at == std::string_view::npos ? piece.size() : in_piece.at + in_piece.size;
      const std::size_t kept = pending_.size();
      const std::size_t from = kept > Syntax::kLongestLineEnd - 1 ? kept - (Syntax::kLongestLineEnd - 1) : 0;
      pending_.append(piece.substr(0, taken));
      LineEnd end = Syntax::line_end(std::string_view(pending_).substr(from), taken == piece.size());
      if (end.at == std::string_view::npos) return;
      const std::size_t after = from + end.at + end.size;
      line(std::string_view(pending_).substr(0, from + end.at));
      piece.remove_prefix(taken - (pending_.size() - after));
      pending_.clear();
    }
    while (true) {
      LineEnd end = Syntax::line_end(piece, true);
      if (end.at == std::string_view::npos) break;
      line(piece.substr(0, end.at));
      piece.remove_prefix(end.at + end.size);
    }
    pending_.append(piece);
  }

  // The end of the text: the lines still kept, the last one without a line
  // end.
  void finish() {
    std::string rest = std::move(pending_);
    pending_.clear();
    std::string_view text = rest;
    while (true) {
      LineEnd end = Syntax::line_end(text, false);
      if (end.at == std::string_view::npos) break;
      line(text.substr(0, end.at));
      text.remove_prefix(end.at + end.size);
    }
    line(text);
  }

 private:
  void line(std::string_view line) {
    if (in_comment_) {
      if (line.find("*/") != std::string_view::npos) in_comment_ = false;
      return;
    }
    if (line.empty()) {
      after_blank_ = true;
      return;
    }
    const bool header_allowed = after_blank_;
    after_blank_ = false;
    if (header_allowed && line.substr(0, 6) == "Chain ") {
      std::string_view rest = line.substr(6);
      chain_.assign(rest.substr(0, rest.find(" (")));
      in_chain_ = true;
      heading_next_ = true;
      return;
    }
    if (!Syntax::kRulesBeforeFirstChain && !in_chain_) return;
    if (heading_next_) {  // the column heading under each chain header
      heading_next_ = false;
      return;
    }
    // The rule's own fields and options come before its comment.
    std::string_view fields = line;
    std::size_t comment = line.find("/*");
    if (comment != std::string_view::npos) {
      fields = line.substr(0, comment);
      in_comment_ = line.find("*/", comment + 2) == std::string_view::npos;
    }
    std::vector<std::string_view>& f = words_;
    Syntax::split(fields, f);
    if (f.size() < 10) return;
    RuleView row{.num = f[0], .packets = f[1], .bytes = f[2], .target = f[3], .protocol = f[4], .opt = f[5],
                 .iin = f[6] == "*" ? std::string_view("-") : f[6], .iout = f[7] == "*" ? std::string_view("-") : f[7],
                 .src = f.size() > 11 && f[10] == "match-set" ? f[11] : f[8], .dst = f[9], .srcport = "-",
                 .dstport = "-", .Chain = chain_};
    for (std::size_t i = 10; i < f.size(); ++i) {
      if (Syntax::dst_port_option(f[i])) {
        row.dstport = port_of(f[i]);
      } else if (Syntax::src_port_option(f[i])) {
        row.srcport = port_of(f[i]);
      }
    }
    emit_(row);
  }

  Emit emit_;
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
template <class Emit, class Syntax = PlainListing>
void for_each_rule(std::string_view text, Emit&& emit, Syntax syntax = {}) {
  RuleReader reader(std::ref(emit), syntax);
  reader.feed(text);
  reader.finish();
}

}  // namespace vorn::controllers::listing
