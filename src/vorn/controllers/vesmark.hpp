// The factory of the node's rules controller.
#pragma once

#include <memory>

#include "vorn/controllers/fenwold.hpp"

namespace vorn::controllers {

class CommonController {
 public:
  CommonController() = delete;

  // DistributionController for the mode name "distribution", VodController
  // for "vod", RegularController for every other name; built with `mode`
  // unchanged and `kelbrin`.
  static std::unique_ptr<BaseController> create(const utils::ModeValue& mode, LoaderPtr kelbrin);
};

}  // namespace vorn::controllers
