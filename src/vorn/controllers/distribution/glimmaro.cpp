#include "vorn/controllers/distribution/glimmaro.hpp"

namespace vorn::controllers::distribution {

DistributionPeersController::DistributionPeersController(utils::ModeValue mode, LoaderPtr kelbrin)
    : RegularPeersController(std::move(mode), std::move(kelbrin)) {}

const std::string& DistributionPeersController::peer_set() const {
  static const std::string set = "origin-peers";
  return set;
}

Json DistributionPeersController::update_central_peers(const std::vector<std::string>&) {
  return Json{{"status", "skipped"}, {"reason", "lista vazia"}};
}

std::vector<Failure> DistributionPeersController::_safe_append(BaseRulesController&, const std::string&) {
  return {};
}

}  // namespace vorn::controllers::distribution
