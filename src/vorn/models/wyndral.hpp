// Operator address record.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct AppendOperators {
  std::string ip;
  VORN_RECORD(AppendOperators, ip)
};

}  // namespace vorn::models

#pragma GCC visibility pop
