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
  // The command's arguments, as many as the command declares; every one is
  // valid UTF-8 by the time the command sees it.
  std::vector<std::string> arguments;
  const std::string& argument(std::size_t i = 0) const { return arguments.at(i); }
  // Argument i parsed, for an argument declared as "JSON" (std::logic_error
  // for any other).
  const Json& json(std::size_t i) const;
  // Parsed values, by argument index; null where the argument is not JSON.
  std::vector<Json> parsed;
  std::vector<bool> is_json;
};

// What `vorn-host --help` and `vorn-host help COMMAND` say of a command.
// Each text may span lines ("\n"); none ends with a line break.
struct Help {
  // What the command does, in one line of the command list.
  std::string summary;
  // What each argument holds, one line per argument; empty when none.
  std::string arguments;
  // What the command prints, and when it fails or is refused.
  std::string answer;
  // The arguments of an example call, as a shell line after the name.
  std::string example;
};

struct Command {
  // One word ("mode") or two ("rules load").
  std::string name;
  bool needs_mode = false;
  // How many arguments follow the name, and what they are, for the usage text.
  std::vector<std::string> argument_names;
  Help help;
  // The operation. A failure it raises is the node's, answered as
  // {"error": TEXT} with exit status 1 (an HttpError as its status and
  // detail), never as a refused request: whatever the request's arguments
  // must pass belongs in `check`.
  std::function<Json(const Call&)> run;
  // Optional: checks the arguments (builds the records they hold) before the
  // mode is read, so that a bad request is refused at once. A
  // ValidationError, JsonError or DecodeError from it is the 422 answer.
  std::function<void(const Call&)> check = nullptr;
  // Optional, in place of `run`: the result already written in the one-line
  // layout, for results too large to build as one JSON value first.
  std::function<std::string(const Call&)> run_text = nullptr;
};

// The name an argument is declared with when it is a JSON value.
inline constexpr const char* kJsonArgument = "JSON";
// The name an argument is declared with when it is a whole number (decimal
// digits alone); anything else there is a usage error.
inline constexpr const char* kNumberArgument = "NUM";

// An argument that must be a JSON array of texts, its `field` named in the
// ValidationError of anything else.
std::vector<std::string> texts(const Json& value, const std::string& field);

// Adds a group of commands to the table; used as a static object per file.
struct Commands {
  explicit Commands(std::vector<Command> commands);
};

// Every registered command, by name.
const std::vector<Command>& all_commands();

// The command named by the first one or two of `words` (two first), and how
// many words its name took; null when none is.
const Command* find_command(const std::vector<std::string>& words, std::size_t& used);

// The help (help.cpp). When `words` ask for help (--help, -h, help [COMMAND],
// COMMAND --help), prints it and gives the exit status; otherwise nothing.
std::optional<int> answer_help(const std::vector<std::string>& words);
// A command line that names no command, or a command with the wrong number
// of arguments: the usage that fits, on standard error; the exit status.
int usage_error(const std::vector<std::string>& words, const Command* command);
// Argument `i` of `command`, declared kNumberArgument, is `value`, which is
// not a whole number: the command's usage on standard error; the exit status.
int number_usage_error(const Command& command, std::size_t i, const std::string& value);

// A returned failure as the host prints it: null, or {"error": TEXT}.
Json of(const std::optional<Failure>& failure);

}  // namespace vorn::host
