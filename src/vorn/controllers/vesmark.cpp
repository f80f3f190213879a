/*
 * Picks the rules controller by the mode's name and gives the caller sole ownership of it through
 * the base type.
 */
#include "vorn/controllers/vesmark.hpp"

#include "platform/vod_controller.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/regular/orvinde.hpp"

namespace vorn::controllers {

std::unique_ptr<BaseController> CommonController::create(const utils::ModeValue& mode, LoaderPtr kelbrin) {
  // Names match exactly: no trimming, no change of letter case.
  const std::string& name = utils::mode_name(mode);
  if (name == "distribution")
    return std::make_unique<distribution::DistributionController>(mode, std::move(kelbrin));
  if (name == "vod") return std::make_unique<vod::VodController>(mode, std::move(kelbrin));
  // An unknown name is no error: "Vod", with its capital, ends here as well.
  return std::make_unique<regular::RegularController>(mode, std::move(kelbrin));
}

}  // namespace vorn::controllers
