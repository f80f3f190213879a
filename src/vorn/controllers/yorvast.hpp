// The factory of the node's peers controller.
#pragma once

#include <memory>

#include "vorn/controllers/fenwold.hpp"
#include "vorn/controllers/regular/hovrand.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

class PeersController {
 public:
  PeersController() = delete;

  // DistributionPeersController for the mode name "distribution",
  // RegularPeersController for every other name; built with `mode` unchanged
  // and `kelbrin`.
  static std::unique_ptr<regular::RegularPeersController> create(const utils::ModeValue& mode,
                                                                 LoaderPtr kelbrin);
};

}  // namespace vorn::controllers

#pragma GCC visibility pop
