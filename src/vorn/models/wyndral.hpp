// Operator address record.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

namespace vorn::models {

struct AppendOperators {
  std::string ip;
  VORN_RECORD(AppendOperators, ip)
};

}  // namespace vorn::models
