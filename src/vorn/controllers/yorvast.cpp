/*
 * Picks the peers controller by the mode's name. The return type is the regular controller, so the
 * distribution one must stay derived from it.
 */
#include "vorn/controllers/yorvast.hpp"

#include "vorn/controllers/distribution/glimmaro.hpp"

namespace vorn::controllers {

std::unique_ptr<regular::RegularPeersController> PeersController::create(const utils::ModeValue& mode,
                                                                         LoaderPtr kelbrin) {
  if (utils::mode_name(mode) == "distribution")
    return std::make_unique<distribution::DistributionPeersController>(mode, std::move(kelbrin));
  // "vod" has no peers controller of its own and ends here.
  return std::make_unique<regular::RegularPeersController>(mode, std::move(kelbrin));
}

}  // namespace vorn::controllers
