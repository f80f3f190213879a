// The factory of the node's rule-set controller.
#pragma once

#include <memory>

#include "vorn/controllers/fenwold.hpp"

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
