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

// Reads a listing line by line, as whole text or piece by piece while the
// program still writes it, and calls emit(const RuleView&) for each rule,
// chain by chain. The views live until emit returns.
template <class Emit>
class RuleReader {
 public:
  explicit RuleReader(Emit emit) : emit_(std::move(emit)) { words_.reserve(32); }

  // The next piece of the text; a line cut between pieces waits for its end.
  void feed(std::string_view piece) {
    if (!pending_.empty()) {
      std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        pending_.append(piece);
        return;
      }
      pending_.append(piece.substr(0, end));
      line(pending_);
      pending_.clear();
      piece.remove_prefix(end + 1);
    }
    while (true) {
      std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) break;
      line(piece.substr(0, end));
      piece.remove_prefix(end + 1);
    }
    pending_.append(piece);
  }

  // The end of the text: its last line, if it has no line end.
  void finish() {
    line(pending_);
    pending_.clear();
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
      heading_next_ = true;
      return;
    }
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
    split_words_into(fields, f);
    if (f.size() < 10) return;
    RuleView row{.num = f[0], .packets = f[1], .bytes = f[2], .target = f[3], .protocol = f[4], .opt = f[5],
                 .iin = f[6] == "*" ? std::string_view("-") : f[6], .iout = f[7] == "*" ? std::string_view("-") : f[7],
                 .src = f.size() > 11 && f[10] == "match-set" ? f[11] : f[8], .dst = f[9], .srcport = "-",
                 .dstport = "-", .Chain = chain_};
    for (std::size_t i = 10; i < f.size(); ++i) {
      if (f[i].find("dpt:") != std::string_view::npos) {
        row.dstport = port_of(f[i]);
      } else if (f[i].find("spt:") != std::string_view::npos) {
        row.srcport = port_of(f[i]);
      }
    }
    emit_(row);
  }

  Emit emit_;
  std::vector<std::string_view> words_;
  std::string pending_;
  std::string chain_;
  bool heading_next_ = false;
  // A chain header stands at the start of the listing or after a blank
  // line; a comment ("/* ... */") may span lines, and nothing inside it is
  // a header or a rule.
  bool after_blank_ = true;
  bool in_comment_ = false;
};

// Calls emit(const RuleView&) for every rule of a whole listing.
template <class Emit>
void for_each_rule(std::string_view text, Emit&& emit) {
  RuleReader reader(std::ref(emit));
  reader.feed(text);
  reader.finish();
}

}  // namespace vorn::controllers::listing
