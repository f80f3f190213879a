// vorn-host: runs one operation of the firewall manager, the way the host
// service calls it, and prints its result as one JSON value on the last line
// of standard output.
//
//   vorn-host COMMAND [ARGUMENT]
//
// A returned failure prints as {"error": TEXT}; a refused request as
// {"status": CODE, "detail": TEXT} with exit status 2; any other failure
// goes to standard error with exit status 1.
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/models/sarnwick.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

using vorn::Json;
using vorn::controllers::BaseController;
using vorn::utils::ModePair;
using vorn::utils::Utils;

// The mode stays default-built unless the command sets needs_mode, and the argument stays empty
// unless it sets takes_argument.
struct Call {
  ModePair mode;
  std::string argument;
};

// main reads both flags before calling run, so a lambda may use c.mode or c.argument only when its
// entry sets the matching flag.
struct Command {
  bool needs_mode;
  bool takes_argument;
  std::function<Json(const Call&)> run;
};

// No failure becomes JSON null. A returned failure is still an ordinary result to main, so it
// prints with exit status 0; only thrown exceptions change the status.
Json of(const std::optional<vorn::Failure>& failure) {
  if (!failure) return nullptr;
  return Json{{"error", failure->text()}};
}

Json of(const std::optional<vorn::controllers::RuleRow>& row) {
  if (!row) return nullptr;
  return row->dict();
}

BaseController rules(const Call& call) { return BaseController(call.mode, nullptr); }

// Built on the first call and kept until exit, which lets main hold a pointer to an entry. The
// map's ordering also makes usage() list the names sorted.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"mode", {true, false, [](const Call& c) { return Json::array({c.mode.mode, c.mode.origin}); }}},
      {"firewall-status", {false, false, [](const Call&) { return Json(Utils::check_firewall_status()); }}},
      {"new-client", {false, false, [](const Call&) { return Json(Utils::check_new_client()); }}},
      {"add-edges-json", {false, false, [](const Call&) { Utils::addEdgesJson(); return Json(nullptr); }}},
      {"rules load", {true, false, [](const Call& c) { return of(rules(c).load()); }}},
      {"rules reset", {true, false, [](const Call& c) { rules(c).reset(); return Json(nullptr); }}},
      {"rules clear", {true, false, [](const Call& c) { return Json(rules(c).clear()); }}},
      {"rules add", {true, true, [](const Call& c) {
         // Parsing and building the rule come first, so an argument that throws here never reaches
         // add().
         auto rule = vorn::models::Iptables::from(vorn::parse_json(c.argument, "the rule argument"));
         return Json(rules(c).add(rule));
       }}},
      {"rules save", {true, false, [](const Call& c) { return of(rules(c).save()); }}},
      {"rules tables", {true, false, [](const Call& c) {
         // Starting from an array makes an empty listing print as [] instead of null.
         Json rows = Json::array();
         for (const auto& row : rules(c).getTables()) rows.push_back(row.dict());
         return rows;
       }}},
      {"rules one", {true, true, [](const Call& c) { return of(rules(c).one(c.argument)); }}},
  };
  return table;
}

// Writes only to standard error, so no JSON result appears; 64 differs from the 1 and 2 that main
// returns for failures.
int usage() {
  std::cerr << "usage: vorn-host COMMAND [ARGUMENT]\ncommands:\n";
  for (const auto& [name, command] : commands()) {
    std::cerr << "  " << name << (command.takes_argument ? " ARGUMENT" : "") << "\n";
  }
  return 64;
}

void print_result(const Json& value) { vorn::say(vorn::dump_one_line(value)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // The command is one word or two ("rules load"); an argument may follow.
  const Command* command = nullptr;
  std::size_t used = 0;
  // Tries two words before one. For "rules add X", n = 2 matches "rules add", leaving used = 2 and
  // one word over as the argument. For "mode", only n = 1 is tried; with no words the loop is
  // skipped.
  for (std::size_t n = std::min<std::size_t>(2, words.size()); n >= 1 && !command; --n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name += (i ? " " : "") + words[i];
    auto it = commands().find(name);
    if (it != commands().end()) {
      command = &it->second;
      used = n;
    }
  }
  if (!command) return usage();
  std::size_t rest = words.size() - used;
  // The count must match exactly: "mode x" matches "mode" with one word left and ends in usage.
  // This check also makes words[used] below valid.
  if (rest != (command->takes_argument ? 1u : 0u)) return usage();

  try {
    Call call;
    if (command->takes_argument) call.argument = words[used];
    // Looked up inside the try block, so a failure here is reported like one from the command
    // itself.
    if (command->needs_mode) call.mode = Utils::checkmode();
    print_result(command->run(call));
    return 0;
  } catch (const vorn::ValidationError& e) {
    print_result(Json{{"status", 422}, {"detail", e.what()}});
    return 2;
  } catch (const vorn::JsonError& e) {
    print_result(Json{{"status", 422}, {"detail", e.what()}});
    return 2;
  } catch (const vorn::HttpError& e) {
    print_result(Json{{"status", e.status()}, {"detail", e.detail()}});
    return 2;
  } catch (const std::exception& e) {
    // Pushes out text still buffered for standard output before the error message is written.
    vorn::flush_standard_streams();
    std::cerr << "vorn-host: " << e.what() << std::endl;
    return 1;
  }
}
