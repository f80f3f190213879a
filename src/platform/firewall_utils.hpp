// The node's rule-template component: clears the filter, creates the sets of
// a set-configuration document, applies the default rules, the document's
// port openings and the chain policies, and appends user rules.
//
// Template rules carry the comment "vorn-default" and user rules
// "vorn-user". The set match comes before the comment, so that a filter
// listing shows the set as the rule's source.
//
// A template is applied all or nothing inside a `Transaction`: the sets are
// created at once (a set nobody matches opens nothing), while the clear, the
// default rules, the document's rules and the policies are only staged, and
// `commit` hands them to the kernel with one iptables-restore. A failure or
// a kill before that leaves the filter exactly as it was.
//
// What the component cannot apply it skips with one printed line: a group
// whose name or set type it does not know, a member that is neither an
// address, a network nor a host name, an opening whose target is not ACCEPT,
// DROP or REJECT, whose protocol is not tcp or udp, or whose port iptables
// does not take (a list or an object, or a scalar whose text form iptables
// refuses: "nosuch", 70000, "True", "22.5"). A decimal port is written in
// canonical decimal. A bad port never becomes a rule without a port.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/models/sarnwick.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

class FirewallUtils {
 public:
  FirewallUtils() = delete;

  static constexpr const char* kDefaultTag = "vorn-default";
  static constexpr const char* kUserTag = "vorn-user";

  // The bracket around the template calls of one thread. While it is open,
  // clear, apply_defaults, apply_rules and apply_policies of this thread
  // are staged; commit applies them in one step. Destroyed without commit,
  // it drops what was staged. It holds the node's change lock for its whole
  // life. Brackets do not nest.
  class Transaction {
   public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Applies what was staged with one iptables-restore (nothing to do when
    // nothing was staged) and closes the bracket, also when the restore
    // fails (CommandFailed; the filter is then unchanged).
    void commit();

   private:
    ChangeLock lock_;
    bool open_ = true;
  };

  // Opens the chains (policies ACCEPT), flushes them and deletes the user
  // chains. True when done. Inside a bracket: staged.
  static bool clear();
  // Creates every set that a group of the document names ("public" names
  // none) and adds the group's members; existing sets and members stay.
  static void load_ipsets(const Json& config);
  // Loopback and the replies to the node's own connections.
  static void apply_defaults();
  // For each group, one rule per opening, from the group's set ("public":
  // from any source).
  static void apply_rules(const Json& config);
  // INPUT and FORWARD drop, OUTPUT accepts.
  static void apply_policies();
  // Creates the set when missing and adds each address when missing.
  static void create_ipset(const std::string& name, const std::string& type,
                           const std::vector<std::string>& ips);
  // Appends one rule built from the record, tagged as a user rule when
  // `is_user_rule`; the success flag and a message.
  static std::pair<bool, std::string> add_rule(const models::Iptables& rule, bool is_user_rule);
};

}  // namespace vorn::utils

#pragma GCC visibility pop
