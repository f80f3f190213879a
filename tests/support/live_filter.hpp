// The live packet filter read back from the real tools: the members of a
// set and a table as iptables-save prints it, in the forms tests compare.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// The members of a real set, in the listing's order; empty when the set
// does not exist or holds none. The real ipset is run, whatever fakes
// stand first on PATH.
std::vector<std::string> set_members(const std::string& set);

// set_members, sorted as text.
std::vector<std::string> sorted_set_members(const std::string& set);

// What iptables-save prints of a chain's counters ("[packets:bytes]").
enum class Counters {
  zeroed,   // every chain line ends " [0:0]"
  dropped,  // chain lines end with the policy
};

// A table as iptables-save prints it, without its "#" lines and blank
// lines and with the chain counters zeroed or dropped (they change from one
// look to the next).
std::string saved_table(const std::string& table, Counters counters);

}  // namespace vorn::test
