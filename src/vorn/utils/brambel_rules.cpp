// Utils: the iptables rule builder and the base policies, saving the tagged
// rules and the sets to /usr/local/etc/vorn, restoring the user rules, and
// the checks of the node's saved state and firewall status.
#include <string_view>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/text.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

namespace {

constexpr std::string_view kRuleFileHeader = "*filter\n";
constexpr std::string_view kRuleFileTrailer = "COMMIT\n";

// The text with every occurrence of `unwanted` taken out, in one left-to-right
// pass over the original (what is left is not searched again).
std::string without(std::string_view text, std::string_view unwanted) {
  std::string rest;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(unwanted, from)) != std::string_view::npos;
       from = at + unwanted.size())
    rest.append(text, from, at - from);
  rest.append(text, from);
  return rest;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Every line of `listing` that holds `tag` as plain text, each with its line
// end, in listing order.
std::string lines_holding(std::string_view listing, std::string_view tag) {
  std::string selected;
  for (std::string_view line : text::split_lines(listing)) {
    if (line.find(tag) == std::string_view::npos) continue;
    selected.append(line);
    selected += '\n';
  }
  return selected;
}

// The status word of the firewall status file: the text after the first
// ": ", up to the next one or the end of the text.
std::string status_word(const std::string& text, const std::string& path) {
  constexpr std::string_view separator = ": ";
  std::size_t cut = text.find(separator);
  if (cut == std::string::npos) throw Error("No status in " + path + ": it holds no \": \"");
  std::string rest = text.substr(cut + separator.size());
  return rest.substr(0, rest.find(separator));
}

}  // namespace

std::string Utils::add_rule(const std::string& target, const std::string& protocol,
                            const std::string& iin, const std::string& src,
                            const std::string& srcport, const std::string& /*iout*/,
                            const std::string& dst, const std::string& dstport) {
  // No output-interface option is ever emitted: rules go to INPUT, where
  // iptables would refuse one.
  // The "vorn" tag keeps these rules out of the saved rule files.
  const filter::Command command = filter::append(filter::Rule{
      .protocol = protocol, .in_interface = iin, .source = filter::Peer::from_text(src),
      .destination = filter::Peer::from_text(dst), .source_port = srcport, .destination_port = dstport,
      .target = target, .tag = iin.empty() ? filter::kBuilderTag : ""});

  RunOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  // The status is not looked at: a refused rule shows in the error output,
  // which the callers get back. Bytes that are not UTF-8 are printed as the
  // tool wrote them.
  std::string errors = command.run(options).err;
  if (!errors.empty()) say_error(errors);
  return errors;
}

void Utils::policies_patterns() {
  std::vector<filter::Command> commands = filter::closing_policies();
  for (const auto& rule : filter::malformed_tcp_rules()) commands.push_back(filter::append(rule));
  try {
    for (const auto& command : commands) command.run_checked();
  } catch (const CommandFailed& e) {
    // The commands after the failed one are not run; those before it stay.
    say_error(std::string("Error:  ") + e.what());
  }
}

std::string Utils::save_filtered_rules(const std::string& comment_type, const std::string& filename,
                                       const std::string& description) {
  // The listing is read, checked and decoded before the file is touched, so
  // a failing iptables-save leaves the saved rules as they were.
  RunOptions options;
  options.out = Stream::capture;
  options.err = Stream::discard;
  options.check = true;
  const std::string listing = filter::save_rules().run(options).out;
  // Only the tagged lines are decoded: a byte that is not UTF-8 in a rule
  // that is not saved is none of this file's business.
  const std::string selected = lines_holding(listing, comment_type);
  check_utf8(selected, "the output of iptables-save");
  const std::string path = Utils::base_path + "/" + filename;
  replace_file(path, std::string(kRuleFileHeader) + selected + std::string(kRuleFileTrailer));
  if (selected.empty())
    say("[INFO] Nenhuma " + ascii_lower(description) + " encontrada");
  else
    say("[INFO] " + description + " salvas em " + filename);
  return selected;
}

std::string Utils::read_and_clean(const std::string& filename) {
  std::string text = read_utf8_file(Utils::base_path + "/" + filename);
  text = without(without(text, kRuleFileHeader), kRuleFileTrailer);
  return std::string(text::trim(text));
}

bool Utils::save_ipsets() {
  RunOptions options;
  options.out = Stream::capture;
  options.check = true;
  try {
    // Captured whole and written only after a clean exit, so a failing save
    // keeps the previous file.
    replace_file(Utils::ipsetsets, filter::save_sets().run(options).out);
    return true;
  } catch (const Error& e) {
    // The listing failed or could not be started, or the file could not be
    // written: the caller goes on.
    say_error(std::string("Erro ao salvar IPSets: ") + e.what());
    return false;
  }
}

bool Utils::load_user_rules() {
  auto filter = lock_changes();
  if (!exists(Utils::userrules)) {
    say("[INFO] Arquivo user.rules não encontrado");
    return false;
  }
  const std::string text = read_utf8_file(Utils::userrules);
  const std::string_view rules = text::trim(text);
  if (rules.empty() || rules == "*filter\nCOMMIT") {
    say("[INFO] Nenhuma regra customizada");
    return false;
  }
  try {
    // "-n" adds the saved rules to those already in the table.
    filter::restore_rules(Utils::userrules, {.keep_rules = true}).run_checked();
  } catch (const CommandFailed& e) {
    say_error(std::string("[ERRO] Falha ao carregar user.rules: ") + e.what());
    return false;
  }
  say("[INFO] Regras customizadas carregadas");
  return true;
}

bool Utils::check_new_client() {
  if (!exists(Utils::ipsetsets) || !exists(Utils::iptablerules)) return true;
  if (!Utils::checkIsBlankFile(Utils::ipsetsets)) return false;
  return Utils::checkIsBlankFile(Utils::iptablerules);
}

bool Utils::check_firewall_status() {
  const std::string path = Utils::firewallconf;
  if (!exists(path)) {
    say("status-off");
    return false;
  }
  bool on = false;
  try {
    on = status_word(read_utf8_file(path, kSmallFileCap), path) == "on";
  } catch (const std::exception& e) {
    // Whatever the file holds, the answer is a status, never a failure.
    say_error(e.what());
    say("status-off");
    return false;
  }
  say(on ? "status-on" : "status-off");
  return on;
}

}  // namespace vorn::utils
