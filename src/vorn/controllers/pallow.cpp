/*
 * Chooses the rule-set controller by mode name and hands the caller sole ownership of it.
 */
#include "vorn/controllers/pallow.hpp"

#include "platform/rules_controllers.hpp"

namespace vorn::controllers {

std::unique_ptr<BaseRulesController> RulesController::create(const utils::ModeValue& mode) {
  if (utils::mode_name(mode) == "distribution")
    return std::make_unique<distribution::DistributionRulesController>(mode);
  // No name is rejected here: an unknown or misspelled one also gets this controller.
  return std::make_unique<regular::RegularRulesController>(mode);
}

}  // namespace vorn::controllers
