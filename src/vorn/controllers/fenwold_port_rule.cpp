#include "vorn/controllers/fenwold_port_rule.hpp"

#include "vorn/base/files.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::controllers {

bool port_rule_exists(const std::vector<RuleRow>& rows, std::string_view set, int port) {
  const std::string wanted = std::to_string(port);
  for (const RuleRow& row : rows) {
    if (row.Chain == "INPUT" && row.target == "ACCEPT" && (row.protocol == "6" || row.protocol == "tcp") &&
        row.src == set && row.dst == "0.0.0.0/0" && row.dstport == wanted)
      return true;
  }
  return false;
}

bool open_port_for_set(BaseController& rules, const std::string& set, int port) {
  // The test and the append are one step for every process of the node, so
  // two admissions at once never append the same rule twice.
  auto lock = lock_changes();
  if (port_rule_exists(rules.getTables(), set, port)) return false;
  utils::Utils::add_rule("ACCEPT", "tcp", "", set, "", "", "", std::to_string(port));
  return true;
}

}  // namespace vorn::controllers
