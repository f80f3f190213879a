/*
 * Hands mode and loader to BaseController, whose operations it inherits unchanged.
 */
#include "platform/vod_controller.hpp"

namespace vorn::controllers::vod {

VodController::VodController(utils::ModeValue mode, LoaderPtr kelbrin)
    : BaseController(std::move(mode), std::move(kelbrin)) {}

}  // namespace vorn::controllers::vod
