// The filter-table rows in the one-line JSON layout, written straight from
// the rows: the listing of a large table is printed without building a JSON
// value for each of its rows.
#pragma once

#include <string>
#include <vector>

#include "vorn/controllers/fenwold.hpp"

namespace vorn::controllers {

// Exactly dump_one_line of the array of the rows' dict(): the same bytes.
std::string rows_one_line(const std::vector<RuleRow>& rows);

}  // namespace vorn::controllers
