#include "platform/firewall_utils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::utils {

namespace {

// What a bracket has staged so far on this thread.
struct Staged {
  bool cleared = false;
  std::vector<std::pair<std::string, std::string>> policies;  // chain, policy
  std::vector<std::string> rules;                             // restore lines
  void set_policy(const std::string& chain, const std::string& policy) {
    for (auto& [name, value] : policies) {
      if (name == chain) {
        value = policy;
        return;
      }
    }
    policies.emplace_back(chain, policy);
  }
};

thread_local std::optional<Staged> staged;

// One token of a rule as iptables-restore reads it: no blank, quote or
// control character that would change how the line is cut.
bool is_restore_token(const std::string& token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isgraph(c) && c != '"' && c != '\'' && c != '\\';
  });
}

// Runs "iptables ARGS", or stages it inside a bracket: an append becomes a
// restore line, a policy the chain's line of the restore.
void iptables(const filter::Command& command) {
  const std::vector<std::string> args = command.arguments();
  if (staged) {
    if (args.size() == 3 && args[0] == "-P") {
      staged->set_policy(args[1], args[2]);
      return;
    }
    if (args.empty() || args[0] != "-A" ||
        !std::all_of(args.begin(), args.end(), is_restore_token))
      throw std::logic_error("cannot stage iptables " + format_argv(args));
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
    staged->rules.push_back(std::move(line));
    return;
  }
  command.run_checked();
}

// A set name as ipset takes it and a restore line can carry it: printable,
// no blank, quote or slash, not an option.
bool is_set_name(const std::string& name) {
  return !name.empty() && name.size() <= 31 && name[0] != '-' && name.find('/') == std::string::npos &&
         is_restore_token(name);
}

// A rule argument from a request: any text but an option or one with blanks
// or control characters, which could change what iptables is asked to do.
bool is_plain_argument(const std::string& value) {
  if (!value.empty() && value[0] == '-') return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isgraph(c); });
}

// The set types whose members this component knows how to check.
bool is_address_set_type(const std::string& type) { return type == "hash:ip" || type == "hash:net"; }
bool is_known_set_type(const std::string& type) { return is_address_set_type(type) || type == "list:set"; }

void add_member(const std::string& set, const std::string& member, bool address) {
  filter::add_member(set, address ? ipset_member(member) : member, filter::IfUnchanged::succeed).run_checked();
}

// A document's member: a host name that does not resolve now is skipped
// with a line, like any other member that cannot be applied; any other
// refusal of ipset is a failure.
void add_document_member(const std::string& set, const std::string& type, const std::string& member) {
  if (!is_address_set_type(type) || is_ipv4_member(member)) {
    add_member(set, member, is_address_set_type(type));
    return;
  }
  RunOptions options;
  options.err = Stream::capture;
  if (!filter::add_member(set, ipset_member(member), filter::IfUnchanged::succeed).run(options).ok())
    say_warning("Membro ignorado em " + set + ": " + member + " (nome não resolvido)");
}

// A member of an object, or null when it has none.
const Json& field(const Json& object, const char* key) {
  static const Json none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// The groups of a document; none when it has no "list" array.
const Json* groups_of(const Json& config) {
  if (!config.is_object()) return nullptr;
  const Json& list = field(config, "list");
  return list.is_array() ? &list : nullptr;
}

enum class GroupKind { nameless, invalid, public_group, set_group };

// What a group is to the template. A group without a name is no group at
// all; one whose name or set type this component does not know cannot be
// applied.
GroupKind kind_of(const Json& group) {
  if (!group.is_object()) return GroupKind::invalid;
  const Json& name = field(group, "name");
  if (holds_nothing(name)) return GroupKind::nameless;
  if (!name.is_string()) return GroupKind::invalid;
  const std::string& text = name.get_ref<const std::string&>();
  if (text == "public") return GroupKind::public_group;
  const Json& type = field(group, "type");
  if (!is_set_name(text) || !type.is_string() || !is_known_set_type(type.get_ref<const std::string&>()))
    return GroupKind::invalid;
  return GroupKind::set_group;
}

std::string group_label(const Json& group) {
  return group.is_object() ? one_line_text(field(group, "name")) : one_line_text(group);
}

bool usable_member(const std::string& type, const Json& value) {
  if (!value.is_string()) return false;
  const std::string& member = value.get_ref<const std::string&>();
  return is_address_set_type(type) ? is_address_or_host(member) : is_set_name(member);
}

// An opening of a group that cannot be applied; the text says why.
class OpeningRefused : public Error {
 public:
  using Error::Error;
};

// The iptables command of one opening of a group; OpeningRefused when it
// cannot be applied. `port_as_given` tells that the port is a text
// (a service name, a range, "True", 70000) that iptables has yet to judge.
struct OpeningRule {
  filter::Command command;
  bool port_as_given;
};

OpeningRule opening_rule(const std::string& group, bool from_any, const Json& opening) {
  if (!opening.is_object()) throw OpeningRefused("abertura inválida " + one_line_text(opening));
  const Json& target = field(opening, "target");
  if (!target.is_string() || (target != "ACCEPT" && target != "DROP" && target != "REJECT"))
    throw OpeningRefused("alvo inválido " + one_line_text(target));
  const Json& protocol = field(opening, "protocol");
  if (!protocol.is_string() || (protocol != "tcp" && protocol != "udp"))
    throw OpeningRefused("protocolo inválido " + one_line_text(protocol));
  // An absent port means every port of the protocol; a port iptables takes
  // (0 to 65535) goes on in canonical decimal, any other scalar in its text
  // form for iptables to judge. A list or an object never becomes a rule
  // without a port match, and a text that the restore line cannot carry as
  // one word is not applied at all.
  const Json& port_value = field(opening, "dstport");
  const OpeningPort port = read_opening_port(port_value);
  if (port.kind == OpeningPort::Kind::refused ||
      (port.kind == OpeningPort::Kind::text && !is_restore_token(port.text)))
    throw OpeningRefused("porta inválida " + one_line_text(port_value));
  return {filter::append(filter::Rule{.protocol = protocol.get<std::string>(),
                                      .source = from_any ? filter::Peer::any() : filter::Peer::set(group),
                                      .destination_port = port.kind != OpeningPort::Kind::none ? port.text : "",
                                      .target = target.get<std::string>(),
                                      .tag = FirewallUtils::kDefaultTag,
                                      .tag_at = filter::TagAt::before_target}),
          port.kind == OpeningPort::Kind::text};
}

constexpr std::string_view kRestorePrefix = "vorn-filter-";

// The system's temporary directory, without the files of staged rules that
// a killed process left behind. Only a holder of the change lock writes one,
// so under the lock none is anyone's any more.
std::filesystem::path cleared_temporary_directory() {
  const auto dir = std::filesystem::temp_directory_path();
  remove_stale_temporaries(dir, kRestorePrefix);
  return dir;
}

// A file holding the staged rules for iptables-restore, removed when done.
class RestoreFile {
 public:
  explicit RestoreFile(const std::string& text) : file_(cleared_temporary_directory(), kRestorePrefix) {
    file_.write_and_close(text);
  }
  const std::string& path() const { return file_.path(); }

 private:
  TemporaryFile file_;
};

// Whether iptables takes the rule, asked without applying it: the rule
// alone through "iptables-restore --test". A port text that iptables
// refuses then skips its opening instead of failing the whole template.
bool iptables_takes(const filter::Command& command) {
  const std::vector<std::string> args = command.arguments();
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  RestoreFile file("*filter\n" + line + "\nCOMMIT\n");
  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::discard;
  return filter::restore_rules(file.path(), {.keep_rules = true, .test = true}).run(options).ok();
}

}  // namespace

FirewallUtils::Transaction::Transaction() : lock_(lock_changes()) {
  if (staged) throw std::logic_error("a filter transaction is already open on this thread");
  staged.emplace();
}

FirewallUtils::Transaction::~Transaction() {
  if (open_) staged.reset();
}

void FirewallUtils::Transaction::commit() {
  if (!open_) throw std::logic_error("the filter transaction is already closed");
  open_ = false;
  Staged done = std::move(*staged);
  staged.reset();
  if (!done.cleared && done.policies.empty() && done.rules.empty()) return;

  // Without a clear the staged rules are added to those in place;
  // otherwise the table is replaced whole, user chains included.
  std::string text = "*filter\n";
  for (const auto& [chain, policy] : done.policies) text += ":" + chain + " " + policy + " [0:0]\n";
  for (const auto& rule : done.rules) text += rule + "\n";
  text += "COMMIT\n";
  RestoreFile file(text);
  filter::restore_rules(file.path(), {.keep_rules = !done.cleared}).run_checked();
}

bool FirewallUtils::clear() {
  auto lock = lock_changes();
  if (staged) {
    staged->cleared = true;
    staged->rules.clear();
    staged->policies.clear();
  }
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) iptables(filter::policy(chain, "ACCEPT"));
  if (!staged) {
    iptables(filter::flush_rules());
    iptables(filter::delete_user_chains());
  }
  return true;
}

void FirewallUtils::load_ipsets(const Json& config) {
  auto lock = lock_changes();
  const Json* groups = groups_of(config);
  if (!groups) return;
  for (const Json& group : *groups) {
    GroupKind kind = kind_of(group);
    if (kind == GroupKind::nameless || kind == GroupKind::public_group) continue;
    if (kind == GroupKind::invalid) {
      say_warning("Grupo ignorado, nome ou tipo inválido: " + group_label(group));
      continue;
    }
    const std::string& name = field(group, "name").get_ref<const std::string&>();
    const std::string& type = field(group, "type").get_ref<const std::string&>();
    filter::create_set(name, type).run_checked();
    const Json& values = field(group, "values");
    if (values.is_null()) continue;
    if (!values.is_array()) {
      say_warning("Membros ignorados em " + name + ": " + one_line_text(values));
      continue;
    }
    for (const Json& value : values) {
      if (!usable_member(type, value)) {
        say_warning("Membro ignorado em " + name + ": " + one_line_text(value));
        continue;
      }
      add_document_member(name, type, value.get_ref<const std::string&>());
    }
  }
}

void FirewallUtils::apply_defaults() {
  auto lock = lock_changes();
  for (const auto& rule : filter::default_accept_rules(kDefaultTag)) iptables(filter::append(rule));
}

void FirewallUtils::apply_rules(const Json& config) {
  auto lock = lock_changes();
  const Json* groups = groups_of(config);
  if (!groups) return;
  for (const Json& group : *groups) {
    GroupKind kind = kind_of(group);
    if (kind == GroupKind::nameless) continue;
    static const Json none;
    const Json& openings = group.is_object() ? field(group, "ssh") : none;
    if (kind == GroupKind::invalid) {
      // Its set was not made, so no rule may name it.
      if (!holds_nothing(openings)) say_warning("Aberturas ignoradas no grupo " + group_label(group) + ": grupo inválido");
      continue;
    }
    const std::string& name = field(group, "name").get_ref<const std::string&>();
    if (openings.is_null()) continue;
    if (!openings.is_array()) {
      say_warning("Aberturas ignoradas no grupo " + name + ": " + one_line_text(openings));
      continue;
    }
    for (const Json& opening : openings) {
      try {
        const OpeningRule rule = opening_rule(name, kind == GroupKind::public_group, opening);
        if (rule.port_as_given && !iptables_takes(rule.command))
          throw OpeningRefused("porta recusada pelo iptables " + one_line_text(field(opening, "dstport")));
        iptables(rule.command);
      } catch (const OpeningRefused& e) {
        say_warning("Abertura ignorada no grupo " + name + ": " + e.what());
      }
    }
  }
}

void FirewallUtils::apply_policies() {
  auto lock = lock_changes();
  for (const auto& command : filter::closing_policies()) iptables(command);
}

void FirewallUtils::create_ipset(const std::string& name, const std::string& type,
                                 const std::vector<std::string>& ips) {
  auto lock = lock_changes();
  if (!is_set_name(name)) throw ValidationError("name", "invalid set name");
  if (!is_address_set_type(type)) throw ValidationError("type", "unknown set type: " + type);
  for (const auto& ip : ips) {
    if (!is_address_or_host(ip)) throw ValidationError("ips", "not an address or host name: " + ip);
  }
  filter::create_set(name, type).run_checked();
  for (const auto& ip : ips) add_member(name, ip, true);
}

std::pair<bool, std::string> FirewallUtils::add_rule(const models::Iptables& rule, bool is_user_rule) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"target", &rule.target}, {"protocol", &rule.protocol}, {"iin", &rule.iin},
      {"src", &rule.src},       {"srcport", &rule.srcport},   {"dst", &rule.dst},
      {"dstport", &rule.dstport}};
  for (const auto& [name, value] : fields) {
    if (!is_plain_argument(*value)) return {false, std::string("valor inválido em ") + name};
  }
  if (rule.target.empty() || rule.protocol.empty()) return {false, "target e protocol são obrigatórios"};

  const filter::Command command = filter::append(filter::Rule{
      .protocol = rule.protocol, .in_interface = rule.iin, .source = filter::Peer::from_text(rule.src),
      .destination = filter::Peer::from_text(rule.dst), .source_port = rule.srcport,
      .destination_port = rule.dstport, .target = rule.target, .tag = is_user_rule ? kUserTag : kDefaultTag,
      .tag_at = filter::TagAt::before_target});

  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::capture;
  auto lock = lock_changes();
  RunResult result = command.run(options);
  if (!result.ok()) {
    std::string message = result.err;
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return {false, message.empty() ? "iptables exit status " + std::to_string(result.status) : message};
  }
  return {true, "Regra adicionada"};
}

}  // namespace vorn::utils
