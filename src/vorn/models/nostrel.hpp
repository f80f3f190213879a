// Set-configuration records: a document, its groups and their port openings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

// One port opened to the members of a group.
struct SSH {
  std::int64_t dstport = 0;
  std::string target;
  std::string protocol;
  VORN_RECORD(SSH, dstport, target, protocol)
};

// One group: an ipset set, its members and the ports opened to them.
struct ListModel {
  std::string name;
  std::string type;
  std::vector<std::string> values;
  std::vector<SSH> ssh;
  VORN_RECORD(ListModel, name, type, values, ssh)
};

// A whole set-configuration document.
struct Ipset {
  std::vector<ListModel> list;
  VORN_RECORD(Ipset, list)
};

}  // namespace vorn::models

#pragma GCC visibility pop
