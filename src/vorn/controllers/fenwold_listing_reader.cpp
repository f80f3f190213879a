/*
 * Cuts listing text into lines and runs each line through a small state machine that tracks the
 * current chain, its column heading and open comments. feed hands complete lines to line() as
 * views into the piece and keeps only an unfinished tail in pending_; finish drains that tail. All
 * state carries over between lines and pieces, so pieces must arrive in order, finish comes last,
 * and one reader serves one listing.
 */
#include "vorn/controllers/fenwold_listing_reader.hpp"

#include <utility>

namespace vorn::controllers::listing {

namespace {

struct BlankTable {
  bool table[256] = {};
  constexpr BlankTable() {
    for (char c : {' ', '\t', '\n', '\r', '\f', '\v'}) table[static_cast<unsigned char>(c)] = true;
  }
};
constexpr BlankTable kBlanks;

// The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
bool is_blank(char c) { return kBlanks.table[static_cast<unsigned char>(c)]; }

// The words of `text` separated by runs of white space, into `words`
// (cleared first; its storage is reused from line to line).
void split_words_into(std::string_view text, std::vector<std::string_view>& words) {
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
std::string_view port_of(std::string_view option) {
  // "dpt:80" gives "80" and "dpt:80:90" also gives "80". Without a colon, first + 1 wraps to 0 and
  // the whole field comes back.
  std::size_t first = option.find(':');
  std::size_t second = option.find(':', first + 1);
  return option.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

LineEnd plain_line_end(std::string_view text, bool /*more*/) { return {text.find('\n'), 1}; }
bool plain_dst_port_option(std::string_view field) { return field.find("dpt:") != std::string_view::npos; }
bool plain_src_port_option(std::string_view field) { return field.find("spt:") != std::string_view::npos; }

}  // namespace

PlainListing::PlainListing()
    : Dialect{.longest_line_end = 1,
              .line_end = &plain_line_end,
              .split = &split_words_into,
              .dst_port_option = &plain_dst_port_option,
              .src_port_option = &plain_src_port_option,
              .rules_before_first_chain = true} {}

RuleReader::RuleReader(Emit emit, Dialect dialect) : emit_(std::move(emit)), dialect_(dialect) { words_.reserve(32); }

void RuleReader::feed(std::string_view piece) {
  if (!pending_.empty()) {
    // The cut line ends at the first line end of the piece, or sooner, at
    // one that begins in the last bytes kept and goes on in the piece.
    LineEnd in_piece = dialect_.line_end(piece, true);
    const std::size_t taken = in_piece.at == std::string_view::npos ? piece.size() : in_piece.at + in_piece.size;
    const std::size_t kept = pending_.size();
    // Only the last longest_line_end - 1 kept bytes can begin a line end that the piece completes,
    // so the search resumes there: with 10 bytes kept and a longest end of 3, from is 8; with the
    // plain dialect it is 10.
    const std::size_t from = kept > dialect_.longest_line_end - 1 ? kept - (dialect_.longest_line_end - 1) : 0;
    pending_.append(piece.substr(0, taken));
    LineEnd end = dialect_.line_end(std::string_view(pending_).substr(from), taken == piece.size());
    if (end.at == std::string_view::npos) return;
    const std::size_t after = from + end.at + end.size;
    line(std::string_view(pending_).substr(0, from + end.at));
    // Bytes appended beyond the line end go back to the piece. With "ab" kept and "c\nd" fed,
    // taken is 2, the line is "abc", nothing is surplus and "d" remains.
    piece.remove_prefix(taken - (pending_.size() - after));
    pending_.clear();
  }
  while (true) {
    LineEnd end = dialect_.line_end(piece, true);
    if (end.at == std::string_view::npos) break;
    line(piece.substr(0, end.at));
    piece.remove_prefix(end.at + end.size);
  }
  pending_.append(piece);
}

void RuleReader::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  std::string_view text = rest;
  while (true) {
    // No more text can follow, so a line end that feed held back as uncertain now counts.
    LineEnd end = dialect_.line_end(text, false);
    if (end.at == std::string_view::npos) break;
    line(text.substr(0, end.at));
    text.remove_prefix(end.at + end.size);
  }
  line(text);
}

void RuleReader::line(std::string_view line) {
  // Comes before the blank and header tests, so comment text cannot change the chain. The rest of
  // the closing line is dropped too.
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
    // "Chain INPUT (policy ACCEPT" gives "INPUT". The name is copied because later rows need it
    // after this line's text is gone.
    chain_.assign(rest.substr(0, rest.find(" (")));
    in_chain_ = true;
    heading_next_ = true;
    return;
  }
  if (!dialect_.rules_before_first_chain && !in_chain_) return;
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
  dialect_.split(fields, f);
  // The ten fixed columns are read by index below; a shorter line is no rule.
  if (f.size() < 10) return;
  RuleView row{.num = f[0], .packets = f[1], .bytes = f[2], .target = f[3], .protocol = f[4], .opt = f[5],
               .iin = f[6] == "*" ? std::string_view("-") : f[6], .iout = f[7] == "*" ? std::string_view("-") : f[7],
               .src = f.size() > 11 && f[10] == "match-set" ? f[11] : f[8], .dst = f[9], .srcport = "-",
               .dstport = "-", .Chain = chain_};
  // When several options give the same port, the last one wins.
  for (std::size_t i = 10; i < f.size(); ++i) {
    if (dialect_.dst_port_option(f[i])) {
      row.dstport = port_of(f[i]);
    } else if (dialect_.src_port_option(f[i])) {
      row.srcport = port_of(f[i]);
    }
  }
  emit_(row);
}

void for_each_rule(std::string_view text, RuleReader::Emit emit, Dialect dialect) {
  RuleReader reader(std::move(emit), dialect);
  reader.feed(text);
  reader.finish();
}

}  // namespace vorn::controllers::listing
