// vorn-host's help: the command list (--help), one command's whole help
// (help COMMAND, COMMAND --help) and the usage of a command line that names
// no command or gives a command the wrong number of arguments. Every text
// comes from the command's own table entry.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/host/host.hpp"
#include "vorn/base/shown.hpp"

namespace vorn::host {
namespace {

constexpr int kUsageError = 64;

const char* const kIntroduction =
    "Runs one operation of the firewall manager for the node's mode (the mode line of\n"
    "/usr/local/etc/qor/engine.yml) and prints its result as one JSON value on the last\n"
    "line of standard output; the lines before it are the node's own messages.\n"
    "Exit status: 0 when the operation did what was asked; 1 when it failed or did only\n"
    "part of it; 2 when the request was refused (an argument that is not valid, an\n"
    "unknown edge, a command the node's mode does not serve); 64 for a usage error.";

bool asks_for_help(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

// The command's name and its arguments' names: "edges update ID JSON".
std::string call_of(const Command& command) {
  std::string call = command.name;
  for (const auto& argument : command.argument_names) call += " " + argument;
  return call;
}

std::string usage_line(const Command& command) { return "vorn-host " + call_of(command); }

// Every line of `text`, each after `indent`.
void indented(std::ostream& out, const std::string& text, const std::string& indent = "  ") {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out << indent << text.substr(start, end - start) << "\n";
    start = end + 1;
  }
}

// One line per command: its name and arguments, then what it does, in
// columns as wide as the widest command of the whole table.
void list(std::ostream& out, const std::vector<const Command*>& commands) {
  std::size_t width = 0;
  for (const auto& command : all_commands()) width = std::max(width, call_of(command).size());
  for (const Command* command : commands) {
    const std::string call = call_of(*command);
    out << "  " << call << std::string(width - call.size() + 2, ' ') << command->help.summary << "\n";
  }
}

std::vector<const Command*> every_command() {
  std::vector<const Command*> commands;
  for (const auto& command : all_commands()) commands.push_back(&command);
  return commands;
}

// The commands whose name begins with the word `group` ("rules"); none for
// a word holding a blank, which is no word of a command's name.
std::vector<const Command*> group_of(const std::string& group) {
  std::vector<const Command*> commands;
  if (group.find(' ') != std::string::npos) return commands;
  for (const auto& command : all_commands()) {
    if (command.name == group || command.name.rfind(group + " ", 0) == 0) commands.push_back(&command);
  }
  return commands;
}

void general_help(std::ostream& out) {
  out << "usage: vorn-host COMMAND [ARGUMENT...]\n"
         "       vorn-host help COMMAND   (or: vorn-host COMMAND --help)\n\n"
      << kIntroduction << "\n\ncommands:\n";
  list(out, every_command());
}

void command_help(std::ostream& out, const Command& command) {
  const Help& help = command.help;
  out << "usage: " << usage_line(command) << "\n\n" << help.summary << "\n\narguments:\n";
  indented(out, help.arguments.empty() ? "none" : help.arguments);
  out << "answer:\n";
  indented(out, help.answer);
  out << "example:\n";
  indented(out, "vorn-host " + command.name + (help.example.empty() ? "" : " " + help.example));
}

void group_help(std::ostream& out, const std::string& group, const std::vector<const Command*>& commands) {
  out << "the " << group << " commands:\n";
  list(out, commands);
  out << "Run 'vorn-host help COMMAND' for a command's arguments, answer and an example.\n";
}

// The command the first words of a command line would name, as the user
// wrote them (never its arguments).
std::string named(const std::vector<std::string>& words) {
  std::string text = words.at(0);
  if (words.size() > 1) text += " " + words[1];
  return text;
}

// Help on `topic` (the words after "help", or before "--help"): printed on
// standard output with exit status 0 when it names a command or a group,
// else the list on standard error with the usage error's status.
int help_on(const std::vector<std::string>& topic) {
  // Help on help ("help help", "help --help") is the help itself.
  if (topic.empty() || (topic.size() == 1 && asks_for_help(topic[0]))) {
    general_help(std::cout);
    return 0;
  }
  std::size_t used = 0;
  if (const Command* command = find_command(topic, used); command && used == topic.size()) {
    command_help(std::cout, *command);
    return 0;
  }
  if (topic.size() == 1) {
    if (auto commands = group_of(topic[0]); !commands.empty()) {
      group_help(std::cout, topic[0], commands);
      return 0;
    }
  }
  std::cerr << "vorn-host: no command '" << named(topic) << "'\n";
  general_help(std::cerr);
  return kUsageError;
}

// The usage of one command on standard error, after the line that says
// what is wrong with the command line; the usage error's status.
int command_usage(const Command& command, const std::string& wrong) {
  std::cerr << "vorn-host: " << wrong << "\nusage: " << usage_line(command) << "\n";
  if (!command.help.arguments.empty()) indented(std::cerr, command.help.arguments);
  std::cerr << "Run 'vorn-host help " << command.name << "' for its answer and an example.\n";
  return kUsageError;
}

}  // namespace

std::optional<int> answer_help(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  if (asks_for_help(words.front())) return help_on({words.begin() + 1, words.end()});
  if (words.size() >= 2 && (words.back() == "--help" || words.back() == "-h")) {
    std::vector<std::string> topic(words.begin(), words.end() - 1);
    std::size_t used = 0;
    const Command* command = find_command(topic, used);
    if ((command && used == topic.size()) || (topic.size() == 1 && !group_of(topic[0]).empty())) return help_on(topic);
  }
  return std::nullopt;
}

int number_usage_error(const Command& command, std::size_t i, const std::string& value) {
  return command_usage(command, command.name + ": " + command.argument_names.at(i) + " must be a whole number, not '" +
                                    printable(value) + "'");
}

int usage_error(const std::vector<std::string>& words, const Command* command) {
  if (command) {
    const std::size_t wanted = command->argument_names.size();
    const std::size_t given = words.size() - static_cast<std::size_t>(std::count(command->name.begin(), command->name.end(), ' ')) - 1;
    return command_usage(*command, command->name + " takes " + std::to_string(wanted) +
                                       (wanted == 1 ? " argument" : " arguments") + ", " + std::to_string(given) +
                                       " given");
  }
  if (words.empty()) {
    std::cerr << "vorn-host: no command given\n";
  } else if (auto commands = group_of(words[0]); !commands.empty()) {
    std::cerr << "vorn-host: no command '" << named(words) << "'\nusage:\n";
    for (const Command* member : commands) std::cerr << "  " << usage_line(*member) << "\n";
    std::cerr << "Run 'vorn-host help " << words[0] << "' for what each does.\n";
    return kUsageError;
  } else {
    const bool blank = words[0].find(' ') != std::string::npos;
    std::cerr << "vorn-host: no command '" << words[0] << "'"
              << (blank ? ": each word of a command is an argument of its own" : "") << "\n";
  }
  general_help(std::cerr);
  return kUsageError;
}

}  // namespace vorn::host
