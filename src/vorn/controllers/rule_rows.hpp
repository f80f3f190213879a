// The filter-table rows in the one-line JSON layout, written straight from
// the rows: the listing of a large table is printed without building a JSON
// value for each of its rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/controllers/fenwold.hpp"

namespace vorn::controllers {

// Exactly dump_one_line of the array of the rows' dict(): the same bytes.
std::string rows_one_line(const std::vector<RuleRow>& rows);

// rows_one_line(parse_rule_listing(listing)), written as the listing is
// read, without the rows in between.
std::string listing_one_line(std::string_view listing);

// rows_one_line(BaseController::getTables()), the listing written out while
// iptables still prints it. The same failures as getTables.
std::string filter_table_one_line();

}  // namespace vorn::controllers
