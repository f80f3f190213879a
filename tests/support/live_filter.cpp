/*
 * Runs ipset and iptables-save and reduces their text to forms that tests can compare directly. A
 * failed listing gives set_members an empty result, while saved_table throws through run_capture.
 */
#include "support/live_filter.hpp"

#include <algorithm>
#include <sstream>

#include "support/sandbox_fixture.hpp"

namespace vorn::test {

std::vector<std::string> set_members(const std::string& set) {
  auto listing = run_program({"/usr/sbin/ipset", "list", set});
  std::vector<std::string> members;
  auto at = listing.out.find("Members:\n");
  if (listing.status != 0 || at == std::string::npos) return members;
  // 9 is the length of "Members:\n".
  std::istringstream lines(listing.out.substr(at + 9));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) members.push_back(line);
  return members;
}

std::vector<std::string> sorted_set_members(const std::string& set) {
  std::vector<std::string> members = set_members(set);
  std::sort(members.begin(), members.end());
  return members;
}

std::string saved_table(const std::string& table, Counters counters) {
  std::istringstream saved(run_capture({"iptables-save", "-t", table}));
  std::string state;
  for (std::string line; std::getline(saved, line);) {
    if (line.empty() || line[0] == '#') continue;
    // ":INPUT ACCEPT [12:840]" is cut to ":INPUT ACCEPT" and, when zeroed, becomes ":INPUT ACCEPT
    // [0:0]".
    if (line[0] == ':') line = line.substr(0, line.find(" [")) + (counters == Counters::zeroed ? " [0:0]" : "");
    state += line + "\n";
  }
  return state;
}

}  // namespace vorn::test
