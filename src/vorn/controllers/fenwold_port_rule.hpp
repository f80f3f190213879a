// The port-open test of peers and edges, and the rule that opens a port to
// the members of a set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// True when a listed rule already lets TCP traffic from the members of `set`
// reach `port`: chain "INPUT", target "ACCEPT", protocol "6" or "tcp"
// (iptables lists it by number or by name), source the set, destination
// "0.0.0.0/0" and destination port the decimal text of `port`.
bool port_rule_exists(const std::vector<RuleRow>& rows, std::string_view set, int port);

// Under the node's change lock, lists the rules through `rules` and, unless
// one already opens the port, appends the ACCEPT rule for TCP from `set` to
// `port` (tagged "vorn"). True when it appended one.
bool open_port_for_set(BaseController& rules, const std::string& set, int port);

}  // namespace vorn::controllers

#pragma GCC visibility pop
