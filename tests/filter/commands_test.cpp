// The packet-filter command layer: every command line the system makes,
// pinned against the fake tools, and the real tools of the sandbox taking
// the lines that the layer builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/filter/commands.hpp"

namespace vorn::filter {
namespace {

using test::FakeTools;
using Calls = std::vector<Argv>;

// Ties a command made by one of the builders to the exact argument list expected of it, program
// name included. The text in what only labels a failure.
struct Row {
  const char* what;
  Command built;
  Argv expected;
};

// One row per command line of the system, with the argument list that the
// line has, byte for byte.
std::vector<Row> rows() {
  std::vector<Row> rows = {
      // --- sets
      {"set made unless it exists", create_set("peers", "hash:net"),
       {"ipset", "create", "peers", "hash:net", "-exist"}},
      {"set of a document's type", create_set("ops", "list:set"), {"ipset", "create", "ops", "list:set", "-exist"}},
      {"edge or peer set, sized", create_net_set("origin-peers"),
       {"ipset", "create", "origin-peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"}},
      {"edge set, plain", create_net_set("edges", NetSet::plain), {"ipset", "create", "edges", "-exist", "hash:net"}},
      {"member added, already one is fine", add_member("edges", "10.0.0.1", IfUnchanged::succeed),
       {"ipset", "add", "edges", "10.0.0.1", "-exist"}},
      {"host member in brackets as given", add_member("edges", "[edge-1.example]", IfUnchanged::succeed),
       {"ipset", "add", "edges", "[edge-1.example]", "-exist"}},
      {"member added, already one fails", add_member("vod", "10.0.0.2", IfUnchanged::fail),
       {"ipset", "-A", "vod", "10.0.0.2"}},
      {"member deleted, missing one fails", delete_member("peers", "10.0.0.3", IfUnchanged::fail),
       {"ipset", "del", "peers", "10.0.0.3"}},
      {"member deleted, missing one is fine", delete_member("edges", "10.0.0.4", IfUnchanged::succeed),
       {"ipset", "del", "edges", "10.0.0.4", "-exist"}},
      {"membership test", test_member("edges", "10.0.0.5"), {"ipset", "test", "edges", "10.0.0.5"}},
      {"set emptied", flush_set("central-peers"), {"ipset", "flush", "central-peers"}},
      {"set destroyed", destroy_set("old"), {"ipset", "destroy", "old"}},
      {"set names", list_set_names(), {"ipset", "list", "-name"}},
      {"one set's listing", list_set("vod"), {"ipset", "list", "vod"}},
      {"every set saved", save_sets(), {"ipset", "save"}},
      {"saved sets restored", restore_sets("/usr/local/etc/vorn/ipset.sets"),
       {"ipset", "restore", "-exist", "-file", "/usr/local/etc/vorn/ipset.sets"}},

      // --- rules of the rule builders: the tag after the target
      {"port rule for a set, tagged",
       append(Rule{.protocol = "tcp", .source = Peer::set("edges"), .destination_port = "8080", .target = "ACCEPT",
                   .tag = kBuilderTag}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "8080", "-j",
        "ACCEPT", "-m", "comment", "--comment", "vorn"}},
      {"protocol and target only, tagged", append(Rule{.protocol = "tcp", .target = "ACCEPT", .tag = kBuilderTag}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"}},
      {"interface given: no tag",
       append(Rule{.protocol = "udp", .in_interface = "eth0", .source = Peer::from_text("10.0.0.0/8"),
                   .destination = Peer::from_text("edges"), .source_port = "53", .destination_port = "5353",
                   .target = "DROP"}),
       {"iptables", "-A", "INPUT", "-p", "udp", "-i", "eth0", "-s", "10.0.0.0/8", "-m", "set", "--match-set", "edges",
        "dst", "--sport", "53", "--dport", "5353", "-j", "DROP"}},
      {"addresses both ways",
       append(Rule{.protocol = "tcp", .source = Peer::from_text("10.1.2.3"),
                   .destination = Peer::from_text("192.168.0.0/16"), .target = "ACCEPT", .tag = kBuilderTag}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-s", "10.1.2.3", "-d", "192.168.0.0/16", "-j", "ACCEPT", "-m",
        "comment", "--comment", "vorn"}},
      {"empty protocol and target go as they stand", append(Rule{.protocol = "", .target = "", .tag = kBuilderTag}),
       {"iptables", "-A", "INPUT", "-p", "", "-j", "", "-m", "comment", "--comment", "vorn"}},
      {"source set and destination set",
       append(Rule{.protocol = "tcp", .source = Peer::from_text("peers"), .destination = Peer::from_text("vod"),
                   .target = "ACCEPT", .tag = kBuilderTag}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src", "-m", "set",
        "--match-set", "vod", "dst", "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"}},

      // --- rules of the template: the tag before the target
      {"opening for a group's set",
       append(Rule{.protocol = "tcp", .source = Peer::set("my.set"), .destination_port = "22", .target = "ACCEPT",
                   .tag = "vorn-default", .tag_at = TagAt::before_target}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "my.set", "src", "--dport", "22", "-m",
        "comment", "--comment", "vorn-default", "-j", "ACCEPT"}},
      {"opening for every source, every port",
       append(Rule{.protocol = "udp", .target = "REJECT", .tag = "vorn-default", .tag_at = TagAt::before_target}),
       {"iptables", "-A", "INPUT", "-p", "udp", "-m", "comment", "--comment", "vorn-default", "-j", "REJECT"}},
      {"user rule, every part",
       append(Rule{.protocol = "tcp", .in_interface = "eth1", .source = Peer::from_text("peers"),
                   .destination = Peer::from_text("10.9.0.1"), .source_port = "1000", .destination_port = "443",
                   .target = "ACCEPT", .tag = "vorn-user", .tag_at = TagAt::before_target}),
       {"iptables", "-A", "INPUT", "-p", "tcp", "-i", "eth1", "-m", "set", "--match-set", "peers", "src", "-d",
        "10.9.0.1", "--sport", "1000", "--dport", "443", "-m", "comment", "--comment", "vorn-user", "-j", "ACCEPT"}},

      // --- chains, listing, save and restore
      {"open policy", policy("FORWARD", "ACCEPT"), {"iptables", "-P", "FORWARD", "ACCEPT"}},
      {"filter table flushed", flush_rules(), {"iptables", "-F"}},
      {"nat table flushed", flush_rules("nat"), {"iptables", "-t", "nat", "-F"}},
      {"user chains deleted", delete_user_chains(), {"iptables", "-X"}},
      {"filter listing", list_rules(), {"iptables", "-nvL", "-t", "filter", "--line-numbers"}},
      {"rules saved", save_rules(), {"iptables-save"}},
      {"restore adding to the rules", restore_rules("/usr/local/etc/vorn/user.rules", {.keep_rules = true}),
       {"iptables-restore", "-n", "/usr/local/etc/vorn/user.rules"}},
      {"restore replacing the tables", restore_rules("/tmp/vorn-filter-ab12CD", {}),
       {"iptables-restore", "/tmp/vorn-filter-ab12CD"}},
      {"restore replacing, verbose", restore_rules("/tmp/rules", {.verbose = true}),
       {"iptables-restore", "--verbose", "/tmp/rules"}},
      {"rule file checked, nothing applied", restore_rules("/tmp/vorn-filter-Xy34zw", {.keep_rules = true, .test = true}),
       {"iptables-restore", "--test", "-n", "/tmp/vorn-filter-Xy34zw"}},
  };

  // --- the fixed steps
  const std::vector<Command> closing = closing_policies();
  const Argv closing_expected[] = {
      {"iptables", "-P", "INPUT", "DROP"}, {"iptables", "-P", "FORWARD", "DROP"}, {"iptables", "-P", "OUTPUT", "ACCEPT"}};
  EXPECT_EQ(closing.size(), std::size(closing_expected));
  for (std::size_t i = 0; i < closing.size() && i < std::size(closing_expected); ++i)
    rows.push_back({"closing policy", closing[i], closing_expected[i]});

  const std::pair<std::vector<Rule>, std::vector<Argv>> fixed[] = {
      {malformed_tcp_rules(),
       {{"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
        {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"}}},
      {basic_accept_rules(),
       {{"iptables", "-A", "INPUT", "-m", "pkttype", "--pkt-type", "multicast", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "8", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "11", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"}}},
      {default_accept_rules("vorn-default"),
       {{"iptables", "-A", "INPUT", "-i", "lo", "-m", "comment", "--comment", "vorn-default", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-m", "comment", "--comment",
         "vorn-default", "-j", "ACCEPT"}}},
  };
  for (const auto& [rules, expected] : fixed) {
    EXPECT_EQ(rules.size(), expected.size());
    for (std::size_t i = 0; i < rules.size() && i < expected.size(); ++i)
      rows.push_back({"fixed rule", append(rules[i]), expected[i]});
  }
  return rows;
}

TEST(FilterCommands, EveryCommandLineIsBuiltExactly) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.built.argv(), row.expected);
    // arguments() is argv() without the program name: for the set names, argv() is ipset, list,
    // -name and arguments() is list, -name.
    EXPECT_EQ(row.built.arguments(), Argv(row.expected.begin() + 1, row.expected.end()));
  }
}

// Runs the same rows for real as processes, which shows that empty arguments, brackets and the
// lone exclamation mark arrive unchanged and are not touched by a shell.
TEST(FilterCommands, EveryCommandLineReachesTheToolsAsBuilt) {
  FakeTools tools;
  // Each program named in a row needs its fake here. Without one, the command would miss the
  // fake's log and could reach a real tool.
  for (const char* program : {"ipset", "iptables", "iptables-save", "iptables-restore"}) tools.add(program);
  Calls expected;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(row.built.run().ok());
    expected.push_back(row.expected);
  }
  // Entries of all_calls() start with the program name, just as the expected rows do, so one
  // comparison covers the programs, their arguments and the order of the runs.
  EXPECT_EQ(tools.all_calls(), expected);
}

// The dot alone decides, with no check that the text is a valid address. So my.set counts as an
// address and ::1 as a set. A set whose name holds a dot has to be made with Peer::set(), as the
// row for a group's set does.
TEST(FilterCommands, PeerTextIsAnAddressWithADotAndASetOtherwise) {
  EXPECT_EQ(Peer::from_text(""), Peer::any());
  EXPECT_EQ(Peer::from_text("10.0.0.1"), Peer::address("10.0.0.1"));
  EXPECT_EQ(Peer::from_text("my.set"), Peer::address("my.set"));
  EXPECT_EQ(Peer::from_text("edges"), Peer::set("edges"));
  EXPECT_EQ(Peer::from_text("::1"), Peer::set("::1"));
}

TEST(FilterCommands, RunShapesAreTheProcessRunners) {
  FakeTools tools;
  // The first answer serves the listing and the second the refused add. The membership test
  // further down is a third call and gets the second answer again, hence its status 1 and its
  // message about an added member.
  tools.add_sequence("ipset", {{"edges\nvod\n", "", 0}, {"", "ipset: it's already added\n", 1}});
  EXPECT_EQ(list_set_names().run_output(), "edges\nvod\n");
  try {
    // run_checked() turns a status other than zero into CommandFailed. The next line is reached
    // only if nothing was thrown, and then fails the test.
    add_member("vod", "10.0.0.1", IfUnchanged::fail).run_checked();
    ADD_FAILURE() << "a refused add is a failure";
  } catch (const CommandFailed& e) {
    // The error text shows the arguments one by one in quotes, so a reader can tell where each
    // begins and ends.
    EXPECT_NE(std::string(e.what()).find("'-A', 'vod', '10.0.0.1'"), std::string::npos) << e.what();
  }
  RunOptions quiet;
  quiet.out = Stream::capture;
  quiet.err = Stream::capture;
  // Plain run() reports the same status 1 in its result and does not throw. Capturing both streams
  // makes the message available in err.
  RunResult result = test_member("vod", "10.0.0.1").run(quiet);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ipset: it's already added\n");
}

// --- the real tools -------------------------------------------------------

class FilterCommandsOnTheRealTools : public test::SandboxTest {};

// Runs a command with both streams captured, so that expected refusals do not clutter the test
// output and err can explain a surprise. A failing status comes back in the result, which lets
// callers check for refusals with ok().
RunResult quietly(const Command& command) {
  RunOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  return command.run(options);
}

TEST_F(FilterCommandsOnTheRealTools, SetLinesAreTakenAndDoWhatTheySay) {
  // Sized first, then the plain spelling and the document's spelling of the
  // same set: all three are "made unless it exists".
  for (const Command& create : {create_net_set("edges"), create_net_set("edges", NetSet::plain),
                                create_set("edges", kNetSetType), create_set("vod", kNetSetType)}) {
    SCOPED_TRACE(format_argv(create.argv()));
    // The streamed part is evaluated only when the check fails, and it then runs the command a
    // second time to get its error text. Creating a set with -exist can be repeated without harm.
    EXPECT_TRUE(quietly(create).ok()) << quietly(create).err;
  }
  // The next three lines add the same member: the first time it is new, the second time fail
  // reports the duplicate, and the third time succeed lets it pass.
  EXPECT_TRUE(quietly(add_member("edges", "10.0.0.1", IfUnchanged::fail)).ok());
  EXPECT_FALSE(quietly(add_member("edges", "10.0.0.1", IfUnchanged::fail)).ok());
  EXPECT_TRUE(quietly(add_member("edges", "10.0.0.1", IfUnchanged::succeed)).ok());
  EXPECT_TRUE(quietly(add_member("edges", "10.2.0.0/16", IfUnchanged::succeed)).ok());
  EXPECT_TRUE(quietly(test_member("edges", "10.0.0.1")).ok());
  // A missing member shows only as a failing status, so a false result here is the answer to the
  // question and not a broken command.
  EXPECT_FALSE(quietly(test_member("edges", "10.0.0.9")).ok());
  EXPECT_EQ(test::sorted_members("edges"), "10.0.0.1\n10.2.0.0/16\n");

  EXPECT_EQ(list_set_names().run_output(), "edges\nvod\n");
  const std::string listing = list_set("edges").run_output();
  EXPECT_NE(listing.find("Name: edges\n"), std::string::npos) << listing;
  // The size comes from the first creation. The later ones find the set already there and leave it
  // as it is.
  EXPECT_NE(listing.find("hashsize 1024"), std::string::npos) << listing;
  const std::string saved = save_sets().run_output();
  EXPECT_NE(saved.find("create edges hash:net family inet hashsize 1024"), std::string::npos) << saved;
  EXPECT_NE(saved.find("add edges 10.2.0.0/16\n"), std::string::npos) << saved;

  EXPECT_FALSE(quietly(delete_member("edges", "10.0.0.9", IfUnchanged::fail)).ok());
  EXPECT_TRUE(quietly(delete_member("edges", "10.0.0.9", IfUnchanged::succeed)).ok());
  EXPECT_TRUE(quietly(delete_member("edges", "10.0.0.1", IfUnchanged::fail)).ok());
  EXPECT_EQ(test::sorted_members("edges"), "10.2.0.0/16\n");
  // Flushing takes out the members and keeps the set, which is why edges is still listed at the
  // end while the destroyed vod is not.
  flush_set("edges").run_checked();
  EXPECT_EQ(test::sorted_members("edges"), "");
  destroy_set("vod").run_checked();
  EXPECT_EQ(list_set_names().run_output(), "edges\n");
}

TEST_F(FilterCommandsOnTheRealTools, SavedSetsAreRestoredOverNoneAndOverThemselves) {
  create_net_set("edges").run_checked();
  add_member("edges", "10.0.0.1", IfUnchanged::fail).run_checked();
  create_set("operators", kNetSetType).run_checked();
  add_member("operators", "198.51.100.0/24", IfUnchanged::fail).run_checked();
  const std::string path = ::testing::TempDir() + "filter_commands_restore.sets";
  test::write_text(path, save_sets().run_output());
  const std::string saved = save_sets().run_output();
  destroy_set("edges").run_checked();
  destroy_set("operators").run_checked();

  // Over no set, then over the same sets and members again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RunResult restored = quietly(restore_sets(path));
    EXPECT_TRUE(restored.ok()) << restored.err;
    EXPECT_EQ(save_sets().run_output(), saved);
  }
  const RunResult missing = quietly(restore_sets(path + ".missing"));
  EXPECT_FALSE(missing.ok());
}

TEST_F(FilterCommandsOnTheRealTools, RuleLinesAreTakenAndSavedAsTheFilterHoldsThem) {
  // The set has to exist before the rules are added, since iptables refuses a --match-set that
  // names an unknown set.
  create_net_set("edges").run_checked();
  // One rule with the tag after the target and one with it before. Both are saved with the comment
  // ahead of -j, so the placement changes the command line but not the rule held by the filter.
  std::vector<Rule> rules = {
      Rule{.protocol = "tcp", .source = Peer::set("edges"), .destination_port = "8080", .target = "ACCEPT",
           .tag = kBuilderTag},
      Rule{.protocol = "tcp", .source = Peer::set("edges"), .destination_port = "22", .target = "ACCEPT",
           .tag = "vorn-default", .tag_at = TagAt::before_target},
  };
  for (const auto& group : {malformed_tcp_rules(), basic_accept_rules(), default_accept_rules("vorn-default")})
    rules.insert(rules.end(), group.begin(), group.end());
  for (const Rule& rule : rules) {
    const Command command = append(rule);
    const RunResult result = quietly(command);
    EXPECT_TRUE(result.ok()) << format_argv(command.argv()) << ": " << result.err;
  }
  // The filter saves its own spelling, in the order of the appends. --syn becomes a match on the
  // FIN, SYN, RST and ACK flags with only SYN set, ALL becomes the list of six flags, ICMP turns
  // lower case, and ESTABLISHED,RELATED comes back as RELATED,ESTABLISHED. Matches such as -m tcp,
  // implied by the protocol, are written out.
  EXPECT_EQ(test::saved_input_rules(),
            "-A INPUT -p tcp -m set --match-set edges src -m tcp --dport 8080 -m comment --comment vorn -j ACCEPT\n"
            "-A INPUT -p tcp -m set --match-set edges src -m tcp --dport 22 -m comment --comment vorn-default -j "
            "ACCEPT\n"
            "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j DROP\n"
            "-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j DROP\n"
            "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j DROP\n"
            "-A INPUT -m pkttype --pkt-type multicast -j ACCEPT\n"
            "-A INPUT -i lo -j ACCEPT\n"
            "-A INPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT\n"
            "-A INPUT -p icmp -m icmp --icmp-type 11 -j ACCEPT\n"
            "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
            "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n");
  // Appending rules leaves the chain's policy alone, so INPUT still shows ACCEPT until the closing
  // policies are applied below.
  const std::string listing = list_rules().run_output();
  EXPECT_NE(listing.find("Chain INPUT (policy ACCEPT"), std::string::npos) << listing;

  for (const Command& command : closing_policies()) command.run_checked();
  // The search text includes the counters, so it matches only while the three chains' policies
  // have counted no packets.
  EXPECT_NE(save_rules().run_output().find(":INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"),
            std::string::npos);
  // The policy is opened before the rules go. Flushing removes rules but not policies, so the
  // other order would leave INPUT dropping everything for a moment, and DROP would stay in force
  // without this line.
  policy("INPUT", "ACCEPT").run_checked();
  flush_rules().run_checked();
  EXPECT_EQ(test::saved_input_rules(), "");
}

TEST_F(FilterCommandsOnTheRealTools, RestoreAddsOrReplacesAndDeletingUserChainsWantsThemEmpty) {
  // The rule for port 1 is there before any restore, so its presence or absence later tells
  // whether a restore added to the table or replaced it.
  append(Rule{.protocol = "tcp", .destination_port = "1", .target = "ACCEPT", .tag = "vorn-user",
              .tag_at = TagAt::before_target})
      .run_checked();
  const std::string path = ::testing::TempDir() + "filter_commands_restore.rules";
  // Declares a user chain named extra, marked by the dash where a built-in chain has its policy,
  // and gives it no rules. It is there for the deletion at the end.
  test::write_text(path, "*filter\n:extra - [0:0]\n-A INPUT -p tcp -m tcp --dport 2 -j ACCEPT\nCOMMIT\n");
  // keep_rules passes -n, so the table is not emptied first: port 1 stays and port 2 is appended
  // after it.
  restore_rules(path, {.keep_rules = true}).run_checked();
  EXPECT_EQ(test::saved_input_rules(),
            "-A INPUT -p tcp -m tcp --dport 1 -m comment --comment vorn-user -j ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 2 -j ACCEPT\n");
  // The same file without -n replaces the filter table. Port 1 disappears and port 2 is there
  // once, not twice.
  restore_rules(path, {.verbose = true}).run_checked();
  EXPECT_EQ(test::saved_input_rules(), "-A INPUT -p tcp -m tcp --dport 2 -j ACCEPT\n");
  // A checked file changes nothing, and one that iptables refuses fails.
  const std::string checked = ::testing::TempDir() + "filter_commands_checked.rules";
  test::write_text(checked, "*filter\n-A INPUT -p tcp --dport 3 -j ACCEPT\nCOMMIT\n");
  // With --test the file is parsed but not committed, so the rule for port 3 must not show up in
  // the comparison below.
  EXPECT_TRUE(quietly(restore_rules(checked, {.keep_rules = true, .test = true})).ok());
  test::write_text(checked, "*filter\n-A INPUT -p tcp --dport no-such-port -j ACCEPT\nCOMMIT\n");
  // The port name cannot be resolved, so even the trial run fails. That makes the status usable as
  // a check of a file before it is applied.
  EXPECT_FALSE(quietly(restore_rules(checked, {.keep_rules = true, .test = true})).ok());
  EXPECT_EQ(test::saved_input_rules(), "-A INPUT -p tcp -m tcp --dport 2 -j ACCEPT\n");
  // The flush comes first because iptables -X deletes only chains that hold no rules and that no
  // rule refers to.
  flush_rules("filter").run_checked();
  delete_user_chains().run_checked();
  // A saved table declares each chain on a line that starts with a colon, so the missing text
  // shows that the chain itself is gone and not just its rules.
  EXPECT_EQ(save_rules().run_output().find(":extra"), std::string::npos);
}

}  // namespace
}  // namespace vorn::filter
