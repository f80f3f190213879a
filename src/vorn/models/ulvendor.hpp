// Set creation record.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

namespace vorn::models {

struct CreateSet {
  std::string name;
  std::string typevar;
  VORN_RECORD(CreateSet, name, typevar)
};

}  // namespace vorn::models
