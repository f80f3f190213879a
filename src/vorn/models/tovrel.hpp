// Set append record: a set name and the addresses for it.
#pragma once

#include <string>
#include <vector>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct AppendIp {
  std::string name;
  std::vector<std::string> ips;
  VORN_RECORD(AppendIp, name, ips)
};

}  // namespace vorn::models

#pragma GCC visibility pop
