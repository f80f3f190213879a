/*
 * Builds the argument lists for ipset, iptables, iptables-save and iptables-restore and wraps them
 * as Command values. Building one changes nothing on the node: the program starts when a caller
 * uses one of the Command's run methods, so a caller can also take the argv alone, as
 * removal_failure does. Rules are first described as Rule values and become commands through
 * append; the fixed lists at the end give such values in the order they are meant to be applied.
 */
#include "vorn/filter/commands.hpp"

#include <initializer_list>

namespace vorn::filter {

namespace {

void put(Argv& argv, std::initializer_list<std::string> words) { argv.insert(argv.end(), words); }

// Peer::Kind::any adds no words, and iptables then matches every address. A set named "peers" as
// the source becomes "-m set --match-set peers src".
void put_peer(Argv& argv, const Peer& peer, const char* address_option, const char* set_direction) {
  switch (peer.kind) {
    case Peer::Kind::any:
      return;
    case Peer::Kind::address:
      put(argv, {address_option, peer.value});
      return;
    case Peer::Kind::set:
      put(argv, {"-m", "set", "--match-set", peer.value, set_direction});
      return;
  }
}

void put_tag(Argv& argv, const std::string& tag) {
  if (!tag.empty()) put(argv, {"-m", "comment", "--comment", tag});
}

Command ipset(std::initializer_list<std::string> arguments) {
  Argv argv{"ipset"};
  put(argv, arguments);
  return Command(std::move(argv));
}

Command iptables(std::initializer_list<std::string> arguments) {
  Argv argv{"iptables"};
  put(argv, arguments);
  return Command(std::move(argv));
}

}  // namespace

// ---------------------------------------------------------------- Command

RunResult Command::run(const RunOptions& options) const { return vorn::run(argv_, options); }

// Reports a failure by raising CommandFailed, while run leaves the status for the caller to
// examine.
void Command::run_checked() const { vorn::run_checked(argv_); }

std::string Command::run_output() const { return vorn::run_output(argv_); }

// ------------------------------------------------------------------ ipset

Command create_set(const std::string& name, const std::string& type) {
  // With -exist, ipset accepts a set that is already there with the same definition; a same-named
  // set of another type is still an error.
  return ipset({"create", name, type, "-exist"});
}

Command create_net_set(const std::string& name, NetSet options) {
  if (options == NetSet::plain) return ipset({"create", name, "-exist", kNetSetType});
  return ipset({"create", name, "-exist", kNetSetType, "hashsize", "1024", "family", "inet"});
}

Command add_member(const std::string& set, const std::string& member, IfUnchanged unchanged) {
  // Without -exist a duplicate gives a nonzero status, just as a refused member does; addpeer
  // tells the two apart with test_member.
  if (unchanged == IfUnchanged::fail) return ipset({"-A", set, member});
  return ipset({"add", set, member, "-exist"});
}

Command delete_member(const std::string& set, const std::string& member, IfUnchanged unchanged) {
  if (unchanged == IfUnchanged::fail) return ipset({"del", set, member});
  return ipset({"del", set, member, "-exist"});
}

// The answer is the exit status: zero when the set holds the member.
Command test_member(const std::string& set, const std::string& member) { return ipset({"test", set, member}); }

Command flush_set(const std::string& set) { return ipset({"flush", set}); }

Command destroy_set(const std::string& set) { return ipset({"destroy", set}); }

Command list_set_names() { return ipset({"list", "-name"}); }

Command list_set(const std::string& set) { return ipset({"list", set}); }

Command save_sets() { return ipset({"save"}); }

Command restore_sets(const std::string& path) { return ipset({"restore", "-exist", "-file", path}); }

// --------------------------------------------------------------- iptables

Peer Peer::from_text(const std::string& text) {
  if (text.empty()) return any();
  if (text.find('.') != std::string::npos) return address(text);
  return set(text);
}

// The protocol goes first because iptables knows --tcp-flags, --syn, --icmp-type and the port
// options only after -p has named the protocol. For example, tcp with not_syn, state NEW and
// target DROP ends in "-p tcp ! --syn -m state --state NEW -j DROP".
Command append(const Rule& rule) {
  Argv argv{"iptables", "-A", rule.chain};
  if (rule.protocol) put(argv, {"-p", *rule.protocol});
  if (rule.tcp_flags) put(argv, {"--tcp-flags", rule.tcp_flags->examined, rule.tcp_flags->set});
  if (rule.not_syn) put(argv, {"!", "--syn"});
  if (!rule.icmp_type.empty()) put(argv, {"--icmp-type", rule.icmp_type});
  if (!rule.in_interface.empty()) put(argv, {"-i", rule.in_interface});
  if (!rule.packet_type.empty()) put(argv, {"-m", "pkttype", "--pkt-type", rule.packet_type});
  put_peer(argv, rule.source, "-s", "src");
  put_peer(argv, rule.destination, "-d", "dst");
  if (!rule.source_port.empty()) put(argv, {"--sport", rule.source_port});
  if (!rule.destination_port.empty()) put(argv, {"--dport", rule.destination_port});
  if (!rule.state.empty()) put(argv, {"-m", "state", "--state", rule.state});
  if (rule.tag_at == TagAt::before_target) put_tag(argv, rule.tag);
  put(argv, {"-j", rule.target});
  if (rule.tag_at == TagAt::after_target) put_tag(argv, rule.tag);
  return Command(std::move(argv));
}

Command policy(const std::string& chain, const std::string& target) { return iptables({"-P", chain, target}); }

// Without a table iptables flushes the filter table. Chain policies survive a flush, so a DROP
// policy then blocks whatever the removed rules had accepted.
Command flush_rules(const std::optional<std::string>& table) {
  if (table) return iptables({"-t", *table, "-F"});
  return iptables({"-F"});
}

// iptables refuses to delete a chain that still holds rules or is the target of one, so
// flush_rules has to run first.
Command delete_user_chains() { return iptables({"-X"}); }

Command list_rules() { return iptables({"-nvL", "-t", "filter", "--line-numbers"}); }

Command save_rules() { return Command({"iptables-save"}); }

// Without -n the restore first flushes the tables named in the file; --test parses the file but
// commits nothing.
Command restore_rules(const std::string& path, Restore how) {
  Argv argv{"iptables-restore"};
  if (how.test) argv.emplace_back("--test");
  if (how.keep_rules) argv.emplace_back("-n");
  if (how.verbose) argv.emplace_back("--verbose");
  argv.push_back(path);
  return Command(std::move(argv));
}

// -------------------------------------------------------- the fixed steps

std::vector<Command> closing_policies() {
  return {policy("INPUT", "DROP"), policy("FORWARD", "DROP"), policy("OUTPUT", "ACCEPT")};
}

// The first matching rule with a verdict decides, so these drops have effect only when appended
// ahead of broader ACCEPT rules.
std::vector<Rule> malformed_tcp_rules() {
  return {
      Rule{.protocol = "tcp", .tcp_flags = TcpFlags{"ALL", "NONE"}, .target = "DROP"},
      Rule{.protocol = "tcp", .not_syn = true, .state = "NEW", .target = "DROP"},
      Rule{.protocol = "tcp", .tcp_flags = TcpFlags{"ALL", "ALL"}, .target = "DROP"},
  };
}

std::vector<Rule> basic_accept_rules() {
  return {
      Rule{.packet_type = "multicast", .target = "ACCEPT"},
      Rule{.in_interface = "lo", .target = "ACCEPT"},
      Rule{.protocol = "ICMP", .icmp_type = "8", .target = "ACCEPT"},
      Rule{.protocol = "ICMP", .icmp_type = "11", .target = "ACCEPT"},
      Rule{.state = "ESTABLISHED,RELATED", .target = "ACCEPT"},
  };
}

// An empty tag leaves out the comment match, giving the same rules untagged.
std::vector<Rule> default_accept_rules(const std::string& tag) {
  return {
      Rule{.in_interface = "lo", .target = "ACCEPT", .tag = tag, .tag_at = TagAt::before_target},
      Rule{.state = "ESTABLISHED,RELATED", .target = "ACCEPT", .tag = tag, .tag_at = TagAt::before_target},
  };
}

}  // namespace vorn::filter
