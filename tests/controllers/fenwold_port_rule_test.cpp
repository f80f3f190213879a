/*
 * Tests how an open port is recognised among listed firewall rules and how one is added. The first
 * test needs no tools: it alters one field at a time in a row that counts and asks whether it
 * still does. The second runs real commands in the sandbox and compares the saved rules
 * afterwards.
 */
#include "vorn/controllers/fenwold_port_rule.hpp"

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/sandbox_fixture.hpp"

namespace vorn::controllers {
namespace {

// Builds the row that counts as an opening, and the cases depart from it. Protocol is "6", the
// number for TCP, and the set name stands in the source column.
RuleRow opening(std::string set, std::string port) {
  return RuleRow{.num = "1", .packets = "0", .bytes = "0", .target = "ACCEPT", .protocol = "6", .opt = "--",
                 .iin = "-", .iout = "-", .src = std::move(set), .dst = "0.0.0.0/0", .srcport = "-",
                 .dstport = std::move(port), .Chain = "INPUT"};
}

TEST(PortRuleExists, OnlyAnInputAcceptForTcpFromTheSetToThePortCounts) {
  struct Case {
    const char* why;
    void (*change)(RuleRow&);
    bool counts;
  } cases[] = {
      {"the opening itself", [](RuleRow&) {}, true},
      {"protocol listed by name", [](RuleRow& r) { r.protocol = "tcp"; }, true},
      {"udp", [](RuleRow& r) { r.protocol = "17"; }, false},
      {"any protocol", [](RuleRow& r) { r.protocol = "0"; }, false},
      {"a DROP rule", [](RuleRow& r) { r.target = "DROP"; }, false},
      {"a jump to a user chain", [](RuleRow& r) { r.target = "peers-chain"; }, false},
      {"another chain", [](RuleRow& r) { r.Chain = "FORWARD"; }, false},
      {"another set", [](RuleRow& r) { r.src = "edges"; }, false},
      {"a narrower destination", [](RuleRow& r) { r.dst = "10.0.0.1"; }, false},
      {"another port", [](RuleRow& r) { r.dstport = "81"; }, false},
      {"the port with a leading zero", [](RuleRow& r) { r.dstport = "080"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh row for each case keeps one change from leaking into the next.
    RuleRow row = opening("peers", "80");
    c.change(row);
    EXPECT_EQ(port_rule_exists({row}, "peers", 80), c.counts) << c.why;
  }
  EXPECT_FALSE(port_rule_exists({}, "peers", 80));
  // A row for another set comes first, so the search must go on past a mismatch.
  EXPECT_TRUE(port_rule_exists({opening("edges", "80"), opening("peers", "80")}, "peers", 80));
}

class OpenPort : public test::SandboxTest {};

TEST_F(OpenPort, AppendsOneRuleAndThenFindsIt) {
  // The set has to exist first, because iptables refuses a rule that matches on an unknown set.
  ASSERT_EQ(test::run_program({"ipset", "create", "peers", "hash:net"}).status, 0);
  BaseController rules(utils::ModePair{"origin", ""}, nullptr);
  // A DROP rule from the same set to the same port does not open it.
  test::run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src",
                     "--dport", "8080", "-j", "DROP"});
  // True means a rule was appended. The same call again finds that rule and returns false, so the
  // saved text holds one ACCEPT, after the DROP.
  EXPECT_TRUE(open_port_for_set(rules, "peers", 8080));
  EXPECT_FALSE(open_port_for_set(rules, "peers", 8080));
  EXPECT_EQ(test::saved_input_rules(),
            "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 8080 -j DROP\n"
            "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 8080 -m comment --comment vorn -j ACCEPT\n");
}

}  // namespace
}  // namespace vorn::controllers
