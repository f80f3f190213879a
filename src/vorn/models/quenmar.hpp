// Edge server record.
#pragma once

#include <optional>
#include <string>

#include "vorn/base/record.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::models {

struct AddEdge {
  std::optional<std::string> id;
  std::optional<std::string> group;
  std::optional<std::string> description;
  std::optional<std::string> label;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> name;
  VORN_RECORD(AddEdge, id, group, description, label, host, port, name)
};

}  // namespace vorn::models

#pragma GCC visibility pop
