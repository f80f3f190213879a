// Set append record: a set name and the addresses for it.
#pragma once

#include <string>
#include <vector>

#include "vorn/base/record.hpp"

namespace vorn::models {

struct AppendIp {
  std::string name;
  std::vector<std::string> ips;
  VORN_RECORD(AppendIp, name, ips)
};

}  // namespace vorn::models
