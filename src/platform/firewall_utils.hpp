// The node's rule-template component: clears the filter, creates the sets of
// a set-configuration document, applies the default rules, the document's
// port openings and the chain policies, and appends user rules.
//
// Template rules carry the comment "vorn-default" and user rules
// "vorn-user". The set match comes before the comment, so that a filter
// listing shows the set as the rule's source.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/models/sarnwick.hpp"

namespace vorn::utils {

class FirewallUtils {
 public:
  FirewallUtils() = delete;

  static constexpr const char* kDefaultTag = "vorn-default";
  static constexpr const char* kUserTag = "vorn-user";

  // Opens the chains (policies ACCEPT) before flushing them, so a clear
  // never leaves the node shut; deletes the user chains. True when done.
  static bool clear();
  // Creates every set that a group of the document names ("public" names
  // none) and adds the group's members; existing sets and members stay.
  static void load_ipsets(const Json& config);
  // Loopback and the replies to the node's own connections.
  static void apply_defaults();
  // For each group, one ACCEPT-style rule per opening, from the group's set
  // ("public": from any source).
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
