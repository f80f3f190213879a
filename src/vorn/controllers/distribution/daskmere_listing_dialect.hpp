// The lines and fields of the filter listing as a distribution node reads
// them, a dialect for listing::RuleReader: lines end at every line boundary
// (line feed, carriage return, "\r\n" as one, vertical tab, form feed,
// 0x1C-0x1E, U+0085, U+2028, U+2029), fields are separated by any run of
// white space (the Unicode spaces included), only an option that begins with
// "dpt:" or "spt:" gives a port, and lines before the first chain header are
// not read.
#pragma once

#include "vorn/controllers/fenwold_listing_reader.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::distribution {

struct DistributionListing : listing::Dialect {
  DistributionListing();
};

}  // namespace vorn::controllers::distribution

#pragma GCC visibility pop
