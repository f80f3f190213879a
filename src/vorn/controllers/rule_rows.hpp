// The filter-table rows in the one-line JSON layout, written straight from
// the rows: the listing of a large table is printed without building a JSON
// value for each of its rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/controllers/fenwold.hpp"
#include "vorn/controllers/listing_reader.hpp"

namespace vorn::controllers {

// Exactly dump_one_line of the array of the rows' dict(): the same bytes.
std::string rows_one_line(const std::vector<RuleRow>& rows);

// rows_one_line(parse_rule_listing(listing)), written as the listing is
// read, without the rows in between.
std::string listing_one_line(std::string_view listing);

// A listed rule as a row.
RuleRow row_of(const listing::RuleView& rule);

// The rows of a whole listing read in the dialect `Syntax`.
template <class Syntax = listing::PlainListing>
std::vector<RuleRow> rows_of_listing(std::string_view listing, Syntax syntax = {}) {
  std::vector<RuleRow> rows;
  // About one row a line: one allocation instead of a dozen growths.
  rows.reserve(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')));
  listing::for_each_rule(listing, [&](const listing::RuleView& rule) { rows.push_back(row_of(rule)); }, syntax);
  return rows;
}

// The one-line array of listed rules, written one rule at a time.
class RowArrayWriter {
 public:
  explicit RowArrayWriter(std::size_t room);
  void operator()(const listing::RuleView& row);
  // The whole array; the writer is spent.
  std::string finish();

 private:
  std::string out_;
  bool first_ = true;
};

// Runs kFilterListing and hands each piece of its output to `piece` as
// iptables writes it, then checks the whole text as UTF-8: the failures of
// read_filter_listing.
void read_filter_listing_pieces(const std::function<void(std::string_view)>& piece);

// The rows of the filter listing read in the dialect `Syntax`, in the
// one-line layout, written out while iptables still prints the listing:
// with the default dialect, rows_one_line(BaseController::getTables()). The
// same failures as getTables.
template <class Syntax = listing::PlainListing>
std::string filter_table_one_line(Syntax syntax = {}) {
  RowArrayWriter writer(std::size_t{1} << 16);
  listing::RuleReader reader(std::ref(writer), syntax);
  read_filter_listing_pieces([&](std::string_view piece) { reader.feed(piece); });
  reader.finish();
  return writer.finish();
}

}  // namespace vorn::controllers
