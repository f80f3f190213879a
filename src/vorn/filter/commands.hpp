// The one place where the node's packet-filter command lines are made: every
// ipset, iptables, iptables-save and iptables-restore argument list of the
// system comes from a function here.
//
// Callers say what they want (a set made unless it exists, a member added
// where being one already is fine, a rule from a description) and get a
// `Command`: the exact argument list, which they run with the process
// options of their own step. Building is pure, so the lists can be compared
// as they are; running goes through vorn::run (found on PATH, never a shell).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/process.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::filter {

using Argv = std::vector<std::string>;

// One command line of a filter tool, the program name first.
class Command {
 public:
  explicit Command(Argv argv) : argv_(std::move(argv)) {}

  const Argv& argv() const { return argv_; }
  // The arguments after the program name.
  Argv arguments() const { return Argv(argv_.begin() + 1, argv_.end()); }

  // vorn::run with these options.
  RunResult run(const RunOptions& options = {}) const;
  // Outputs inherited, a non-zero exit status thrown as CommandFailed.
  void run_checked() const;
  // Standard output captured, standard error inherited, status checked.
  std::string run_output() const;

  bool operator==(const Command&) const = default;

 private:
  Argv argv_;
};

// ----------------------------------------------------------------- ipset

inline constexpr const char* kNetSetType = "hash:net";

// What an add or delete does when it would change nothing: the member is
// already in the set (add) or is not in it (delete).
enum class IfUnchanged {
  succeed,  // ipset's "-exist": nothing to do is no failure
  fail,     // ipset ends non-zero
};

// "ipset create NAME TYPE -exist": the set, unless one of that name exists.
Command create_set(const std::string& name, const std::string& type);

// The edge and peer sets: "ipset create NAME -exist hash:net", followed by
// "hashsize 1024 family inet" when `sized`. The first creation fixes a set's
// options; a later one of the same name and type changes nothing.
enum class NetSet { plain, sized };
Command create_net_set(const std::string& name, NetSet options = NetSet::sized);

// "ipset add SET MEMBER -exist", or "ipset -A SET MEMBER" when an existing
// member is a failure. `member` goes to ipset as it stands.
Command add_member(const std::string& set, const std::string& member, IfUnchanged unchanged);

// "ipset del SET MEMBER", followed by "-exist" when a missing member is fine.
Command delete_member(const std::string& set, const std::string& member, IfUnchanged unchanged);

// "ipset test SET MEMBER": exit status 0 when the member is in the set.
Command test_member(const std::string& set, const std::string& member);

// "ipset flush SET": the set stays, without members.
Command flush_set(const std::string& set);

// "ipset destroy SET".
Command destroy_set(const std::string& set);

// "ipset list -name": the names of every set, one a line.
Command list_set_names();

// "ipset list SET": the set's header lines, "Members:" and its members.
Command list_set(const std::string& set);

// "ipset save": every set in ipset's own save format.
Command save_sets();

// "ipset restore -exist -file FILE": the sets and members of a file that
// "ipset save" wrote; a set or member that exists already is no failure.
Command restore_sets(const std::string& path);

// -------------------------------------------------------------- iptables

// The source or destination of a rule.
struct Peer {
  enum class Kind { any, address, set };
  Kind kind = Kind::any;
  std::string value;  // the address or network, or the set name

  static Peer any() { return {}; }
  static Peer address(std::string value) { return {Kind::address, std::move(value)}; }
  static Peer set(std::string name) { return {Kind::set, std::move(name)}; }
  // The rule builders' reading of a text: empty is any peer, a text with a
  // "." an address or network, anything else the name of a set.
  static Peer from_text(const std::string& text);

  bool operator==(const Peer&) const = default;
};

struct TcpFlags {
  std::string examined, set;  // "--tcp-flags EXAMINED SET"
  bool operator==(const TcpFlags&) const = default;
};

// Where a rule's comment goes on the command line: the template puts it
// before the target, the rule builders after. Either way it is the rule's
// last match, so the filter holds the same rule.
enum class TagAt { after_target, before_target };

// One rule. The argument list has the parts that are given, always in this
// order: "-A" chain; "-p" protocol, "--tcp-flags", "!" "--syn",
// "--icmp-type"; "-i" interface; "-m" "pkttype" "--pkt-type"; the source
// ("-s" address, or "-m" "set" "--match-set" name "src"), the destination
// ("-d", or the set match with "dst"); "--sport", "--dport"; "-m" "state"
// "--state"; the tag as "-m" "comment" "--comment" tag before or after
// "-j" target. Empty texts are not given, except the protocol, which is an
// optional whose empty text goes to iptables as it stands, and the target,
// which is always given.
struct Rule {
  std::string chain = "INPUT";
  std::optional<std::string> protocol;
  std::optional<TcpFlags> tcp_flags;
  bool not_syn = false;  // only TCP packets without SYN, as "! --syn"
  std::string icmp_type;
  std::string in_interface;
  std::string packet_type;
  Peer source;
  Peer destination;
  std::string source_port;
  std::string destination_port;
  std::string state;  // connection states, such as "ESTABLISHED,RELATED"
  std::string target;
  std::string tag;  // the rule's comment; empty for none
  TagAt tag_at = TagAt::after_target;
};

// The tag of the rules that the rule builders append: kept out of the saved
// rule files, which hold the template's and the user's tags.
inline constexpr const char* kBuilderTag = "vorn";

// "iptables -A CHAIN ...": the rule appended to its chain of the filter table.
Command append(const Rule& rule);

// "iptables -P CHAIN TARGET".
Command policy(const std::string& chain, const std::string& target);

// "iptables -F" (the filter table), or "iptables -t TABLE -F".
Command flush_rules(const std::optional<std::string>& table = std::nullopt);

// "iptables -X": the user chains of the filter table, which must be empty.
Command delete_user_chains();

// "iptables -nvL -t filter --line-numbers": the filter table's listing with
// numbers, counters and rule numbers.
Command list_rules();

// "iptables-save": every table in the restore format.
Command save_rules();

// "iptables-restore [--test] [-n] [--verbose] FILE": the tool reads the
// file itself. Without `keep_rules` each table the file names is replaced
// whole.
struct Restore {
  bool keep_rules = false;  // "-n": the file's rules are added to those in place
  bool verbose = false;     // "--verbose"
  bool test = false;        // "--test": the file is only checked, nothing changes
};
Command restore_rules(const std::string& path, Restore how);

// ------------------------------------------------------ the fixed steps

// "-P INPUT DROP", "-P FORWARD DROP", "-P OUTPUT ACCEPT", in this order.
std::vector<Command> closing_policies();

// The three drops of malformed TCP packets, untagged: no flag set, a new
// connection without SYN, every flag set.
std::vector<Rule> malformed_tcp_rules();

// The distribution reset's untagged accepts: multicast, loopback, echo
// requests (ICMP 8), time exceeded (ICMP 11), packets of known connections.
std::vector<Rule> basic_accept_rules();

// The template's default accepts, loopback and packets of known
// connections, with `tag` before the target.
std::vector<Rule> default_accept_rules(const std::string& tag);

}  // namespace vorn::filter

#pragma GCC visibility pop
