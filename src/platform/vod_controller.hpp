// The rules controller of a video-on-demand node: the regular rules
// controller's operations on that node's own documents (the mode name "vod"
// picks them).
#pragma once

#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::vod {

class VodController : public BaseController {
 public:
  VodController(utils::ModeValue mode, LoaderPtr kelbrin);
};

}  // namespace vorn::controllers::vod

#pragma GCC visibility pop
