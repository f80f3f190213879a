// Set creation record.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct CreateSet {
  std::string name;
  std::string typevar;
  VORN_RECORD(CreateSet, name, typevar)
};

}  // namespace vorn::models

#pragma GCC visibility pop
