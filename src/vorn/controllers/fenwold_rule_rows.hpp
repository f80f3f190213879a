// The filter-table rows in the one-line JSON layout, written straight from
// the rows: the listing of a large table is printed without building a JSON
// value for each of its rows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/controllers/fenwold.hpp"
#include "vorn/controllers/fenwold_listing_reader.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// Exactly dump_one_line of the array of the rows' dict(): the same bytes.
std::string rows_one_line(const std::vector<RuleRow>& rows);

// rows_one_line(parse_rule_listing(listing)), written as the listing is
// read, without the rows in between.
std::string listing_one_line(std::string_view listing);

// A listed rule as a row.
RuleRow row_of(const listing::RuleView& rule);

// The rows of a whole listing read in the given dialect.
std::vector<RuleRow> rows_of_listing(std::string_view listing,
                                     const listing::Dialect& dialect = listing::PlainListing{});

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

// The rows of the filter listing read in the given dialect, in the
// one-line layout, written out while iptables still prints the listing:
// with the default dialect, rows_one_line(BaseController::getTables()). The
// same failures as getTables.
std::string filter_table_one_line(const listing::Dialect& dialect = listing::PlainListing{});

}  // namespace vorn::controllers

#pragma GCC visibility pop
