// The factory of the node's rules controller.
#pragma once

#include <memory>

#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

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

#pragma GCC visibility pop
