#include "platform/firewall_utils.hpp"

#include <algorithm>
#include <cctype>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

namespace {

void iptables(std::vector<std::string> args) {
  args.insert(args.begin(), "iptables");
  run_checked(args);
}

bool is_hash_type(const std::string& type) { return type.rfind("hash:", 0) == 0; }

// A set name as ipset takes it: printable, no blank, not an option.
bool is_set_name(const std::string& name) {
  if (name.empty() || name.size() > 31 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isgraph(c) && c != '/'; });
}

// A rule argument from a request: any text but an option or one with blanks
// or control characters, which could change what iptables is asked to do.
bool is_plain_argument(const std::string& value) {
  if (!value.empty() && value[0] == '-') return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isgraph(c); });
}

void add_member(const std::string& set, const std::string& member) {
  run_checked({"ipset", "add", set, member, "-exist"});
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return "";
}

}  // namespace

bool FirewallUtils::clear() {
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) iptables({"-P", chain, "ACCEPT"});
  iptables({"-F"});
  iptables({"-X"});
  return true;
}

void FirewallUtils::load_ipsets(const Json& config) {
  if (!config.is_object() || !config.contains("list") || !config["list"].is_array()) return;
  for (const auto& group : config["list"]) {
    if (!group.is_object()) continue;
    std::string name = text_of(group.value("name", Json()));
    std::string type = text_of(group.value("type", Json()));
    if (name.empty() || name == "public") continue;
    if (!is_set_name(name) || type.empty() || type[0] == '-') {
      say("Grupo ignorado, nome ou tipo inválido: " + name);
      continue;
    }
    run_checked({"ipset", "create", name, type, "-exist"});
    const Json values = group.value("values", Json::array());
    if (!values.is_array()) continue;
    for (const auto& value : values) {
      std::string member = text_of(value);
      bool usable = is_hash_type(type) ? is_ipv4_member(member)
                                       : (type == "list:set" && is_set_name(member));
      if (!usable) {
        say("Membro ignorado em " + name + ": " + member);
        continue;
      }
      add_member(name, member);
    }
  }
}

void FirewallUtils::apply_defaults() {
  iptables({"-A", "INPUT", "-i", "lo", "-m", "comment", "--comment", kDefaultTag, "-j", "ACCEPT"});
  iptables({"-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-m", "comment", "--comment",
            kDefaultTag, "-j", "ACCEPT"});
}

void FirewallUtils::apply_rules(const Json& config) {
  if (!config.is_object() || !config.contains("list") || !config["list"].is_array()) return;
  for (const auto& group : config["list"]) {
    if (!group.is_object()) continue;
    std::string name = text_of(group.value("name", Json()));
    if (name.empty()) continue;
    const Json openings = group.value("ssh", Json::array());
    if (!openings.is_array()) continue;
    for (const auto& opening : openings) {
      if (!opening.is_object()) continue;
      std::string target = text_of(opening.value("target", Json()));
      std::string protocol = text_of(opening.value("protocol", Json()));
      std::string port = text_of(opening.value("dstport", Json()));
      if (!is_plain_argument(target) || target.empty() || !is_plain_argument(protocol) ||
          protocol.empty() || !is_plain_argument(port) || (name != "public" && !is_set_name(name))) {
        say("Abertura ignorada no grupo " + name);
        continue;
      }
      std::vector<std::string> args{"-A", "INPUT", "-p", protocol};
      if (name != "public") args.insert(args.end(), {"-m", "set", "--match-set", name, "src"});
      if (!port.empty() && port != "0") args.insert(args.end(), {"--dport", port});
      args.insert(args.end(), {"-m", "comment", "--comment", kDefaultTag, "-j", target});
      iptables(args);
    }
  }
}

void FirewallUtils::apply_policies() {
  iptables({"-P", "INPUT", "DROP"});
  iptables({"-P", "FORWARD", "DROP"});
  iptables({"-P", "OUTPUT", "ACCEPT"});
}

void FirewallUtils::create_ipset(const std::string& name, const std::string& type,
                                 const std::vector<std::string>& ips) {
  if (!is_set_name(name)) throw ValidationError("name", "invalid set name");
  if (type.empty() || type[0] == '-') throw ValidationError("type", "invalid set type");
  for (const auto& ip : ips) {
    if (!is_ipv4_member(ip)) throw ValidationError("ips", "not an IPv4 address: " + ip);
  }
  run_checked({"ipset", "create", name, type, "-exist"});
  for (const auto& ip : ips) add_member(name, ip);
}

std::pair<bool, std::string> FirewallUtils::add_rule(const models::Iptables& rule, bool is_user_rule) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"target", &rule.target}, {"protocol", &rule.protocol}, {"iin", &rule.iin},
      {"src", &rule.src},       {"srcport", &rule.srcport},   {"dst", &rule.dst},
      {"dstport", &rule.dstport}};
  for (const auto& [field, value] : fields) {
    if (!is_plain_argument(*value)) return {false, std::string("valor inválido em ") + field};
  }
  if (rule.target.empty() || rule.protocol.empty()) return {false, "target e protocol são obrigatórios"};

  std::vector<std::string> args{"iptables", "-A", "INPUT", "-p", rule.protocol};
  if (!rule.iin.empty()) args.insert(args.end(), {"-i", rule.iin});
  for (auto match : {peer_match(rule.src, true), peer_match(rule.dst, false)}) {
    args.insert(args.end(), match.begin(), match.end());
  }
  if (!rule.srcport.empty()) args.insert(args.end(), {"--sport", rule.srcport});
  if (!rule.dstport.empty()) args.insert(args.end(), {"--dport", rule.dstport});
  args.insert(args.end(), {"-m", "comment", "--comment", is_user_rule ? kUserTag : kDefaultTag, "-j",
                           rule.target});

  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::capture;
  RunResult result = run(args, options);
  if (!result.ok()) {
    std::string message = result.err;
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return {false, message.empty() ? "iptables exit status " + std::to_string(result.status) : message};
  }
  return {true, "Regra adicionada"};
}

}  // namespace vorn::utils
