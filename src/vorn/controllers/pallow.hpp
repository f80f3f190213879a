// The factory of the node's rule-set controller.
#pragma once

#include <memory>

#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

class RulesController {
 public:
  RulesController() = delete;

  // DistributionRulesController for the mode name "distribution",
  // RegularRulesController for every other name ("vod" included); built with
  // `mode` unchanged.
  static std::unique_ptr<BaseRulesController> create(const utils::ModeValue& mode);
};

}  // namespace vorn::controllers

#pragma GCC visibility pop
