#include <algorithm>
#include <cstring>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/fenwold_listing_reader.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"

namespace vorn::controllers {

namespace {

// The bytes that a JSON string cannot hold as they are in the ASCII layout:
// control bytes, the quote, the backslash, DEL and every byte above ASCII.
struct NeedsEscape {
  bool table[256] = {};
  constexpr NeedsEscape() {
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
  }
};
constexpr NeedsEscape kNeedsEscape;

bool plain(std::string_view value) {
  for (unsigned char c : value)
    if (kNeedsEscape.table[c]) return false;
  return true;
}

// A text as a JSON string. Printable ASCII other than the quote and the
// backslash stands as it is; anything else goes through the JSON writer, so
// escapes and the replacement of bytes that are not UTF-8 stay its own.
void append_text(std::string& out, std::string_view value) {
  if (!plain(value)) {
    out += dump_one_line(Json(std::string(value)));
    return;
  }
  out += '"';
  out.append(value);
  out += '"';
}

// The keys and their order are those of RuleRow's dict().
constexpr std::string_view kKeys[] = {"{\"num\": ",      ", \"packets\": ", ", \"bytes\": ", ", \"target\": ",
                                      ", \"protocol\": ", ", \"opt\": ",     ", \"iin\": ",   ", \"iout\": ",
                                      ", \"src\": ",     ", \"dst\": ",     ", \"srcport\": ", ", \"dstport\": ",
                                      ", \"Level\": \"\", \"Custom\": \"\", \"Chain\": "};

template <class Row>
void append_row(std::string& out, const Row& row) {
  const std::string_view values[] = {row.num, row.packets, row.bytes, row.target, row.protocol, row.opt, row.iin,
                                     row.iout, row.src, row.dst, row.srcport, row.dstport, row.Chain};
  // The common row, every value plain, is copied piece by piece into room
  // made once; a row with a value to escape takes the general road.
  std::size_t need = 1;
  bool all_plain = true;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    need += kKeys[i].size() + values[i].size() + 2;
    all_plain = all_plain && plain(values[i]);
  }
  if (!all_plain) {
    for (std::size_t i = 0; i < std::size(values); ++i) {
      out.append(kKeys[i]);
      append_text(out, values[i]);
    }
    out += '}';
    return;
  }
  std::size_t at = out.size();
  if (out.capacity() < at + need) out.reserve(std::max(out.capacity() * 2, at + need));
  out.resize(at + need);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    std::memcpy(p, kKeys[i].data(), kKeys[i].size());
    p += kKeys[i].size();
    *p++ = '"';
    std::memcpy(p, values[i].data(), values[i].size());
    p += values[i].size();
    *p++ = '"';
  }
  *p = '}';
}

}  // namespace

std::string rows_one_line(const std::vector<RuleRow>& rows) {
  std::string out;
  out.reserve(rows.size() * 256 + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    // Level and Custom are always empty in a listed row; a row built by
    // hand that holds something there is written through the JSON writer.
    if (!rows[i].Level.empty() || !rows[i].Custom.empty()) {
      out += dump_one_line(rows[i].dict());
    } else {
      append_row(out, rows[i]);
    }
  }
  out += ']';
  return out;
}

RuleRow row_of(const listing::RuleView& rule) {
  RuleRow row;
  row.num = rule.num;
  row.packets = rule.packets;
  row.bytes = rule.bytes;
  row.target = rule.target;
  row.protocol = rule.protocol;
  row.opt = rule.opt;
  row.iin = rule.iin;
  row.iout = rule.iout;
  row.src = rule.src;
  row.dst = rule.dst;
  row.srcport = rule.srcport;
  row.dstport = rule.dstport;
  row.Chain = rule.Chain;
  return row;
}

RowArrayWriter::RowArrayWriter(std::size_t room) {
  out_.reserve(room);
  out_ += '[';
}

void RowArrayWriter::operator()(const listing::RuleView& row) {
  if (!first_) out_ += ", ";
  first_ = false;
  append_row(out_, row);
}

std::string RowArrayWriter::finish() {
  out_ += ']';
  return std::move(out_);
}

std::vector<RuleRow> rows_of_listing(std::string_view listing, const listing::Dialect& dialect) {
  std::vector<RuleRow> rows;
  // About one row a line: one allocation instead of a dozen growths.
  rows.reserve(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')));
  listing::for_each_rule(listing, [&](const listing::RuleView& rule) { rows.push_back(row_of(rule)); }, dialect);
  return rows;
}

std::string filter_table_one_line(const listing::Dialect& dialect) {
  RowArrayWriter writer(std::size_t{1} << 16);
  listing::RuleReader reader(std::ref(writer), dialect);
  read_filter_listing_pieces([&](std::string_view piece) { reader.feed(piece); });
  reader.finish();
  return writer.finish();
}

std::string listing_one_line(std::string_view listing) {
  // The rows come out about as long as their lines, with the keys added.
  RowArrayWriter writer(listing.size() + static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) * 200 + 2);
  listing::for_each_rule(listing, std::ref(writer));
  return writer.finish();
}

void read_filter_listing_pieces(const std::function<void(std::string_view)>& piece) {
  std::string listing;
  RunOptions options;
  options.out = Stream::capture;
  options.check = true;
  options.out_pieces = [&](std::string_view text) {
    listing.append(text);
    piece(text);
  };
  run(kFilterListing, options);
  check_utf8(listing, "iptables listing");
}

}  // namespace vorn::controllers
