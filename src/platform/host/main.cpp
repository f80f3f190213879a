// vorn-host: runs one operation of the firewall manager, the way the host
// service calls it, and prints its result as one JSON value on the last line
// of standard output.
//
//   vorn-host COMMAND [ARGUMENT...]
//
// The command's name is one argument per word: an argument holding a blank
// ("rules load" as one) names no command. A command line that names none,
// gives the wrong number of arguments or an argument declared "NUM" that is
// not a whole number is a usage error (exit status 64).
//
// Every argument is checked before the mode is read (which may wait for the
// engine file) and before anything changes: it must be UTF-8, an argument
// declared "JSON" must parse, and the command's own check must pass;
// otherwise the request is refused at once as {"status": 422, "detail":
// TEXT} with exit status 2.
//
// Then the operation runs. Its answer exits 0 only when the operation did
// what was asked; an answer that says it did not prints the same and exits
// 1 (see failed_answer): a failure it returns ({"error": TEXT}), a rule it
// could not add (any text but "success"), a peer it did not add, a partial
// update, a clear or a follower pass that did not happen (false), a fetch
// that updated nothing; and an answer given as the contract gives it over a
// step that failed, which the component noted where it failed
// (failure_note.hpp: an nginx test or reload, a peer address not admitted,
// a fallback taken). An HTTP error it raises (a controller's 404 or 422)
// prints as {"status": CODE, "detail": TEXT} with exit status 2; any other
// failure of this system it raises (a node file that does not parse or
// holds a bad record, a tool that failed, a file that cannot be written)
// prints as {"error": TEXT} with exit status 1. What is not one of ours (a
// fault in the program) goes to standard error with exit status 1, and so
// does an output that cannot be written (a closed pipe, a full device): the
// operation itself still runs to its end (SIGPIPE is ignored), so its files
// are written.
//
// Under the journal, an answer that exits 1 or 2 and every line the host
// writes on standard error are error lines (see vorn::Kind).
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host/host.hpp"
#include "vorn/base/console.hpp"
#include "vorn/base/failure_note.hpp"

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

const Json& Call::json(std::size_t i) const {
  if (i >= is_json.size() || !is_json[i]) throw std::logic_error("argument " + std::to_string(i) + " is not JSON");
  return parsed[i];
}

std::vector<std::string> texts(const Json& value, const std::string& field) {
  if (!value.is_array()) throw ValidationError(field, "value is not a valid list");
  std::vector<std::string> items;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) throw ValidationError(field + "[" + std::to_string(i) + "]", "value is not a text");
    items.push_back(value[i].get<std::string>());
  }
  return items;
}

Json of(const std::optional<Failure>& failure) {
  if (!failure) return nullptr;
  return Json{{"error", failure->text()}};
}

namespace {

// A word that holds a blank is never one word of a command's name.
bool holds_blank(const std::string& word) { return word.find(' ') != std::string::npos; }

// What an argument declared kNumberArgument must be: decimal digits alone.
bool whole_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const Command* find_command(const std::vector<std::string>& words, std::size_t& used) {
  for (std::size_t n = std::min<std::size_t>(2, words.size()); n >= 1; --n) {
    std::string name;
    bool blank = false;
    for (std::size_t i = 0; i < n; ++i) {
      blank = blank || holds_blank(words[i]);
      name += (i ? " " : "") + words[i];
    }
    if (blank) continue;
    for (const auto& command : all_commands()) {
      if (command.name != name) continue;
      used = n;
      return &command;
    }
  }
  return nullptr;
}

namespace {

void print_result(const Json& value, Kind kind = Kind::plain) { say(kind, dump_one_line(value)); }

void refuse(const std::exception& e) { print_result(Json{{"status", 422}, {"detail", e.what()}}, Kind::error); }

// Checks and parses the arguments, then runs the command's own check; the
// failures that make a refused request propagate.
void check_arguments(const Command& command, Call& call) {
  call.parsed.assign(call.arguments.size(), Json(nullptr));
  call.is_json.assign(call.arguments.size(), false);
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    const std::string source = "the " + command.argument_names[i] + " argument";
    check_utf8(call.arguments[i], source);
    if (command.argument_names[i] == kJsonArgument) {
      call.parsed[i] = parse_json(call.arguments[i], source);
      call.is_json[i] = true;
    }
  }
  if (command.check) command.check(call);
}

// Whether the answer of `command` says that the operation did not do what
// was asked. Every such answer of every command is told here; a failure
// that the answer does not show is read from the failure note.
bool failed_answer(const std::string& command, const Json& answer) {
  // A failure the operation returned (rules load, save and restore; peers
  // one and delete): an object of that one member, which no record is.
  if (answer.is_object() && answer.size() == 1 && answer.contains("error")) return true;
  // "Erro ao adicionar regra: ...", or on a distribution node "Erro
  // iptables: ..." and "Exceção: ...".
  if (command == "rules add") return answer != "success";
  // "Este host já foi adicionado.": the request's record was not stored.
  if (command == "peers add") return !answer.is_null();
  // {"status": "partial", "errors": [...]}: some addresses are not in the set.
  if (command == "peers central")
    return answer.is_object() && answer.contains("status") && answer["status"] == "partial";
  // Not cleared; the origin did not answer.
  if (command == "rules clear" || command == "follow once") return answer == false;
  // "no address" (the central service gave none, or did not answer) and
  // "failed" leave the set as it was.
  if (command == "central fetch") return answer != "updated";
  return false;
}

// Exit status 1, said on standard error, when some output was lost.
int finish(int status) {
  if (!console_output_failed()) return status;
  std::cerr << "vorn-host: cannot write the output: " << std::strerror(console_output_error()) << std::endl;
  return 1;
}

// The two steps of a request: its check, whose failures refuse the request,
// and its operation, whose failures are the node's.
enum class Step { check, operation };

// Runs one step of the request: its own exit status, or the answer and exit
// status of the failure it raised.
int answer(Step step, const std::function<int()>& body) {
  try {
    return body();
  } catch (const HttpError& e) {
    print_result(Json{{"status", e.status()}, {"detail", e.detail()}}, Kind::error);
    return finish(2);
  } catch (const Error& e) {
    const bool malformed = dynamic_cast<const ValidationError*>(&e) || dynamic_cast<const JsonError*>(&e) ||
                           dynamic_cast<const DecodeError*>(&e);
    if (step == Step::check && malformed) {
      refuse(e);
      return finish(2);
    }
    print_result(Json{{"error", e.what()}}, Kind::error);
    return finish(1);
  } catch (const std::exception& e) {
    flush_standard_streams();
    std::cerr << "vorn-host: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace vorn::host

int main(int argc, char** argv) {
  using namespace vorn::host;
  // A reader that goes away must not end the operation half-way: writes to a
  // closed pipe fail instead, and the exit status says so. Programs we start
  // get the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);
  // What the host writes on standard error itself is an error line: a usage
  // error, a fault of the program, an output that could not be written.
  vorn::mark_stream_lines(std::cerr, STDERR_FILENO, vorn::Kind::error);
  std::vector<std::string> words(argv + 1, argv + argc);
  if (std::optional<int> status = answer_help(words)) return *status;
  // The command is one word or two ("rules load"); its arguments follow.
  std::size_t used = 0;
  const Command* command = find_command(words, used);
  if (!command || words.size() - used != command->argument_names.size()) return usage_error(words, command);

  Call call;
  call.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(used), words.end());
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (command->argument_names[i] == kNumberArgument && !whole_number(call.arguments[i]))
      return number_usage_error(*command, i, call.arguments[i]);
  }
  // A checked argument that is not UTF-8, not JSON or not a valid record is
  // a bad request; the same met later (a file, a tool's output) is the
  // node's failure.
  const int refused = answer(Step::check, [&] {
    check_arguments(*command, call);
    return -1;
  });
  if (refused >= 0) return refused;
  return answer(Step::operation, [&] {
    // A note left by what ran before belongs to no operation; the one the
    // operation leaves is read, and cleared, whatever its answer says.
    vorn::take_failure_note();
    if (command->needs_mode) call.mode = vorn::utils::Utils::checkmode();
    bool failed = false;
    if (command->run_text) {
      vorn::say_owned(command->run_text(call));
      failed = vorn::take_failure_note();
    } else {
      const vorn::Json result = command->run(call);
      const bool noted = vorn::take_failure_note();
      failed = noted || failed_answer(command->name, result);
      print_result(result, failed ? vorn::Kind::error : vorn::Kind::plain);
    }
    return finish(failed ? 1 : 0);
  });
}
