// vorn-host: runs one operation of the firewall manager, the way the host
// service calls it, and prints its result as one JSON value on the last line
// of standard output.
//
//   vorn-host COMMAND [ARGUMENT...]
//
// A returned failure prints as {"error": TEXT}; a refused request as
// {"status": CODE, "detail": TEXT} with exit status 2; any other failure
// goes to standard error with exit status 1.
#include <iostream>
#include <string>
#include <vector>

#include "platform/host/host.hpp"
#include "vorn/base/console.hpp"

namespace vorn::host {

namespace {
std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace

Commands::Commands(std::vector<Command> commands) {
  for (auto& command : commands) table().push_back(std::move(command));
}

const std::vector<Command>& all_commands() { return table(); }

Json of(const std::optional<Failure>& failure) {
  if (!failure) return nullptr;
  return Json{{"error", failure->text()}};
}

namespace {

const Command* find(const std::string& name) {
  for (const auto& command : all_commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

int usage() {
  std::cerr << "usage: vorn-host COMMAND [ARGUMENT...]\ncommands:\n";
  for (const auto& command : all_commands()) {
    std::cerr << "  " << command.name;
    for (const auto& argument : command.argument_names) std::cerr << " " << argument;
    std::cerr << "\n";
  }
  return 64;
}

void print_result(const Json& value) { say(dump_one_line(value)); }

}  // namespace
}  // namespace vorn::host

int main(int argc, char** argv) {
  using namespace vorn::host;
  std::vector<std::string> words(argv + 1, argv + argc);
  // The command is one word or two ("rules load"); its arguments follow.
  const Command* command = nullptr;
  std::size_t used = 0;
  for (std::size_t n = std::min<std::size_t>(2, words.size()); n >= 1 && !command; --n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += (i ? " " : "") + words[i];
    if ((command = find(name))) used = n;
  }
  if (!command) return usage();
  if (words.size() - used != command->argument_names.size()) return usage();

  try {
    Call call;
    call.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
    if (command->needs_mode) call.mode = vorn::utils::Utils::checkmode();
    print_result(command->run(call));
    return 0;
  } catch (const vorn::ValidationError& e) {
    print_result(vorn::Json{{"status", 422}, {"detail", e.what()}});
    return 2;
  } catch (const vorn::JsonError& e) {
    print_result(vorn::Json{{"status", 422}, {"detail", e.what()}});
    return 2;
  } catch (const vorn::HttpError& e) {
    print_result(vorn::Json{{"status", e.status()}, {"detail", e.detail()}});
    return 2;
  } catch (const std::exception& e) {
    vorn::flush_standard_streams();
    std::cerr << "vorn-host: " << e.what() << std::endl;
    return 1;
  }
}
