/*
 * Gives the regular controller its loading step: the lines go to restore_rule_lines as they are,
 * and its failure comes back as a value.
 */
#include "vorn/controllers/regular/orvinde.hpp"

#include "vorn/controllers/fenwold_rule_restore.hpp"

namespace vorn::controllers::regular {

RegularController::RegularController(utils::ModeValue mode, LoaderPtr kelbrin)
    : BaseController(std::move(mode), std::move(kelbrin)) {}

std::optional<Failure> RegularController::load_iptables_rules(const std::vector<std::string>& rules) {
  return restore_rule_lines(rules);
}

}  // namespace vorn::controllers::regular
