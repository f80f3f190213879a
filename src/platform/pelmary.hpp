// Set append record of the rule-set controllers: one address for one set.
#pragma once

#include <string>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct AppendSet {
  std::string name;
  std::string ip;
  VORN_RECORD(AppendSet, name, ip)
};

}  // namespace vorn::models

#pragma GCC visibility pop
