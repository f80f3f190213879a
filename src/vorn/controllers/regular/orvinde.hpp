// The rules controller of every mode but "distribution" and "vod".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::regular {

class RegularController : public BaseController {
 public:
  RegularController(utils::ModeValue mode, LoaderPtr kelbrin);

  // Hands the lines, joined by "\n", to "iptables-restore --verbose", which
  // replaces every table that they name. The failure of the restore, if any.
  [[nodiscard]] std::optional<Failure> load_iptables_rules(const std::vector<std::string>& rules);
};

}  // namespace vorn::controllers::regular

#pragma GCC visibility pop
