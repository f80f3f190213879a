// vorn-host's command table. Each group of commands lives in its own source
// file and registers itself with a static `Commands` object, so adding a
// command never touches the dispatcher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::host {

struct Call {
  // The node's mode as the engine file gives it (left empty for commands
  // that do not need it).
  utils::ModePair mode;
  // The command's arguments, as many as the command declares.
  std::vector<std::string> arguments;
  const std::string& argument(std::size_t i = 0) const { return arguments.at(i); }
};

struct Command {
  // One word ("mode") or two ("rules load").
  std::string name;
  bool needs_mode = false;
  // How many arguments follow the name, and what they are, for the usage text.
  std::vector<std::string> argument_names;
  std::function<Json(const Call&)> run;
};

// Adds a group of commands to the table; used as a static object per file.
struct Commands {
  explicit Commands(std::vector<Command> commands);
};

// Every registered command, by name.
const std::vector<Command>& all_commands();

// A returned failure as the host prints it: null, or {"error": TEXT}.
Json of(const std::optional<Failure>& failure);

}  // namespace vorn::host
