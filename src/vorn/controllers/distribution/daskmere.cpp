#include "vorn/controllers/distribution/daskmere.hpp"

#include "vorn/controllers/rule_restore.hpp"

namespace vorn::controllers::distribution {

std::vector<RuleRow> parse_distribution_listing(const std::string& listing) {
  return parse_rule_listing(listing);
}

DistributionController::DistributionController(utils::ModeValue mode, LoaderPtr kelbrin)
    : BaseController(std::move(mode), kelbrin), edge_peer_loader(std::move(kelbrin)) {}

std::vector<RuleRow> DistributionController::getTables() { return BaseController::getTables(); }

std::string DistributionController::add(const models::Iptables&) { return "Exceção: not ready"; }

void DistributionController::reset() {}

std::optional<RuleRow> DistributionController::one(const std::string& number) {
  return BaseController::one(number);
}

std::optional<Failure> DistributionController::load_iptables_rules(const std::vector<std::string>& rules) {
  return restore_rule_lines(rules);
}

std::optional<Failure> DistributionController::save() { return std::nullopt; }

}  // namespace vorn::controllers::distribution
