// Utils: the rule builder and base policies, rule and set saving, the
// user-rule restore and the status checks, against the sandbox's real
// iptables and ipset, and against fakes where an exact argument list or a
// failing tool is the point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::FakeTools;
using test::read_text;
using test::run_capture;
using test::write_text;
using Calls = std::vector<std::vector<std::string>>;
using RuleArgs = std::array<std::string, 8>;

// Spreads one table row over the eight parameters. The slots are target, protocol, input
// interface, source, source port, output interface, destination and destination port; an empty
// string means not given.
std::string add_rule(const RuleArgs& a) {
  return Utils::add_rule(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

// The INPUT rules as iptables-save prints them, in chain order.
std::vector<std::string> input_rules() {
  std::vector<std::string> rules;
  std::istringstream listing(run_capture({"iptables-save", "-t", "filter"}));
  // The prefix ends in a blank, so the chain's policy line and chains whose names merely begin
  // with INPUT are left out. getline drops the line end, so expected rules are written without
  // one.
  for (std::string line; std::getline(listing, line);)
    if (line.rfind("-A INPUT ", 0) == 0) rules.push_back(line);
  return rules;
}

void iptables(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"iptables"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_capture(argv);
}

// Leaves the fakes' directory as the whole PATH: no program can be found.
void hide_all_programs(const FakeTools& tools) { ::setenv("PATH", tools.dir().c_str(), 1); }

class UtilsRules : public test::SandboxTest {};

// --- add_rule ---------------------------------------------------------------

TEST_F(UtilsRules, AddRuleAppendsRulesThatIptablesSaveShowsTaggedUnlessAnInterfaceIsGiven) {
  // The set has to exist first: the real iptables refuses a rule that matches on an unknown set.
  run_capture({"ipset", "create", "edges", "hash:net"});
  struct Case {
    RuleArgs args;
    std::string saved;
  };
  // The last row gives both interfaces: eth0 appears as -i, eth1 appears nowhere, and the comment
  // tag is gone.
  const std::vector<Case> cases = {
      {{"ACCEPT", "tcp", "", "edges", "", "", "", "8080"},
       "-A INPUT -p tcp -m set --match-set edges src -m tcp --dport 8080 -m comment --comment vorn -j ACCEPT"},
      {{"ACCEPT", "tcp", "", "", "", "", "", ""}, "-A INPUT -p tcp -m comment --comment vorn -j ACCEPT"},
      {{"ACCEPT", "tcp", "", "10.1.2.3", "", "", "192.168.0.0/16", ""},
       "-A INPUT -s 10.1.2.3/32 -d 192.168.0.0/16 -p tcp -m comment --comment vorn -j ACCEPT"},
      {{"DROP", "udp", "eth0", "10.0.0.0/8", "53", "eth1", "edges", "5353"},
       "-A INPUT -s 10.0.0.0/8 -i eth0 -p udp -m set --match-set edges dst -m udp --sport 53 --dport 5353 -j DROP"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    std::string errors;
    EXPECT_EQ(test::capture_stdout([&] { errors = add_rule(c.args); }), "");
    EXPECT_EQ(errors, "");
    // Collected over the loop and compared once after it, which proves both that rules are
    // appended in call order and that no extra rule slipped in.
    expected.push_back(c.saved);
  }
  EXPECT_EQ(input_rules(), expected);
}

TEST_F(UtilsRules, AddRuleReturnsAndPrintsWhatIptablesSaysWhenItRefusesARule) {
  std::string errors;
  // "nosuch" has no dot, so it is taken for a set name, and iptables names the unknown set in its
  // complaint.
  std::string out = test::capture_stdout([&] { errors = add_rule({"ACCEPT", "tcp", "", "nosuch", "", "", "", "80"}); });
  EXPECT_NE(errors.find("nosuch"), std::string::npos) << errors;
  // Printing adds one line end to the returned text, whatever the text itself ends with.
  EXPECT_EQ(out, errors + "\n");
  EXPECT_EQ(input_rules(), std::vector<std::string>{});
}

TEST_F(UtilsRules, AddRuleBuildsTheExactArgumentListForEachForm) {
  // The tag follows the jump. It is present in the rows without an input interface and dropped in
  // the rows that have one.
  const std::vector<std::string> tagged_accept = {"-j", "ACCEPT", "-m", "comment", "--comment", "vorn"};
  // Takes the head by value, so it can be extended and handed back without touching the row it
  // came from.
  auto with_jump = [&](std::vector<std::string> head) {
    head.insert(head.end(), tagged_accept.begin(), tagged_accept.end());
    return head;
  };
  struct Case {
    const char* what;
    RuleArgs args;
    std::vector<std::string> argv;
  };
  // A dot decides how a source or destination is matched: "peer.example" has one and becomes -s,
  // "::1" has none and becomes a set match. A port counts as given when it is not empty, so a
  // single blank is passed on as it is.
  const std::vector<Case> cases = {
      {"callers' form", {"ACCEPT", "tcp", "", "edges", "", "", "", "8080"},
       with_jump({"-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "8080"})},
      {"output interface is never emitted", {"ACCEPT", "tcp", "", "edges", "", "eth1", "", "8080"},
       with_jump({"-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport", "8080"})},
      {"target and protocol only", {"DROP", "udp", "", "", "", "", "", ""},
       {"-A", "INPUT", "-p", "udp", "-j", "DROP", "-m", "comment", "--comment", "vorn"}},
      {"network source", {"ACCEPT", "tcp", "", "10.0.0.0/8", "", "", "", ""},
       with_jump({"-A", "INPUT", "-p", "tcp", "-s", "10.0.0.0/8"})},
      {"dotted host name as source", {"ACCEPT", "tcp", "", "peer.example", "", "", "", ""},
       with_jump({"-A", "INPUT", "-p", "tcp", "-s", "peer.example"})},
      {"source without a dot is a set, IPv6 too", {"ACCEPT", "tcp", "", "::1", "", "", "", ""},
       with_jump({"-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "::1", "src"})},
      {"address destination", {"ACCEPT", "tcp", "", "", "", "", "192.168.1.1", ""},
       with_jump({"-A", "INPUT", "-p", "tcp", "-d", "192.168.1.1"})},
      {"set destination", {"ACCEPT", "tcp", "", "", "", "", "peers", ""},
       with_jump({"-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "dst"})},
      {"a blank is a value", {"ACCEPT", "tcp", "", "", " ", "", "", " "},
       with_jump({"-A", "INPUT", "-p", "tcp", "--sport", " ", "--dport", " "})},
      {"input interface: right after the protocol, no tag", {"ACCEPT", "tcp", "eth0", "", "", "", "", "22"},
       {"-A", "INPUT", "-p", "tcp", "-i", "eth0", "--dport", "22", "-j", "ACCEPT"}},
      {"everything given", {"ACCEPT", "tcp", "eth0", "10.0.0.1", "1024", "eth1", "peers", "443"},
       {"-A", "INPUT", "-p", "tcp", "-i", "eth0", "-s", "10.0.0.1", "-m", "set", "--match-set", "peers",
        "dst", "--sport", "1024", "--dport", "443", "-j", "ACCEPT"}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the recorded calls hold just this row's command. The recorded
    // lists start after the program name.
    FakeTools tools;
    tools.add("iptables");
    add_rule(c.args);
    EXPECT_EQ(tools.calls("iptables"), Calls{c.argv}) << c.what;
  }
}

TEST_F(UtilsRules, AddRuleHandsBackTheErrorOutputBytesWhateverTheExitStatus) {
  struct Case {
    const char* what;
    Answer answer;
    // The error text plus one line end. "Warning: deprecated\n" is therefore printed with two, and
    // an empty error output prints nothing at all, not even a blank line.
    std::string printed;
  };
  // The exit status plays no part: a warning with status 0 is handed back, while status 2 with a
  // silent error output gives an empty string. Standard output is ignored in both cases.
  const std::vector<Case> cases = {
      {"refusal", {"", "iptables: Bad rule.\n", 1}, "iptables: Bad rule.\n\n"},
      {"warning on success", {"ignored\n", "Warning: deprecated\n", 0}, "Warning: deprecated\n\n"},
      {"not UTF-8: printed as written", {"", "bad \xff\xfe bytes", 1}, "bad \xff\xfe bytes\n"},
      {"nothing on the error output", {"some output\n", "", 2}, ""},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("iptables", c.answer.out, c.answer.err, c.answer.status);
    std::string errors;
    EXPECT_EQ(test::capture_stdout([&] { errors = add_rule({"ACCEPT", "tcp", "", "edges", "", "", "", "80"}); }),
              c.printed)
        << c.what;
    // The returned string is the raw error output without the added line end, so the bytes
    // \xff\xfe must survive unchanged.
    EXPECT_EQ(errors, c.answer.err) << c.what;
  }
}

// --- policies_patterns -------------------------------------------------------

const Calls kPolicyCommands = {
    {"-P", "INPUT", "DROP"},
    {"-P", "FORWARD", "DROP"},
    {"-P", "OUTPUT", "ACCEPT"},
    {"-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
    {"-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
    {"-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"},
};

TEST_F(UtilsRules, PoliciesPatternsSetsPoliciesAndAppendsDropRulesOnEveryCall) {
  // A rule that is there beforehand shows that the function appends without flushing: it must
  // still be first in the chain at the end.
  iptables({"-A", "INPUT", "-s", "10.9.9.9", "-j", "ACCEPT"});
  EXPECT_EQ(test::capture_stdout([] {
              Utils::policies_patterns();
              Utils::policies_patterns();
            }),
            "");
  const std::string saved = run_capture({"iptables-save", "-t", "filter"});
  // Searched as a part of the line, because iptables-save prints packet counters after each
  // policy.
  for (const char* policy : {":INPUT DROP", ":FORWARD DROP", ":OUTPUT ACCEPT"})
    EXPECT_NE(saved.find(policy), std::string::npos) << policy;
  // The saved spelling of the three drop rules: ALL is written out as its six flags, and --syn
  // becomes the test for SYN alone among FIN, SYN, RST and ACK.
  const std::vector<std::string> drops = {
      "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j DROP",
      "-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j DROP",
      "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j DROP",
  };
  std::vector<std::string> expected = {"-A INPUT -s 10.9.9.9/32 -j ACCEPT"};
  expected.insert(expected.end(), drops.begin(), drops.end());
  // Setting a policy twice changes nothing, but the drop rules are appended without looking for
  // earlier copies, so two calls leave the group in the chain twice.
  expected.insert(expected.end(), drops.begin(), drops.end());
  EXPECT_EQ(input_rules(), expected);
}

// The fake shows what the saved listing cannot: the order of the policy commands relative to the
// appended rules.
TEST_F(UtilsRules, PoliciesPatternsRunsItsSixCommandsInOrder) {
  FakeTools tools;
  tools.add("iptables");
  Utils::policies_patterns();
  EXPECT_EQ(tools.calls("iptables"), kPolicyCommands);
}

TEST_F(UtilsRules, PoliciesPatternsStopsAtTheFirstFailedCommandAndPrintsIt) {
  FakeTools tools;
  // The answers are used up one per call. The third belongs to -P OUTPUT ACCEPT, so two policies
  // are already set when the run stops and no drop rule follows.
  tools.add_sequence("iptables", {Answer{}, Answer{}, Answer{"", "", 1}, Answer{}});
  EXPECT_EQ(test::capture_stdout([] { Utils::policies_patterns(); }),
            "Error:  Command ['iptables', '-P', 'OUTPUT', 'ACCEPT'] returned non-zero exit status 1.\n");
  // Three entries, because the failing command was run and is recorded too.
  EXPECT_EQ(tools.calls("iptables"), Calls(kPolicyCommands.begin(), kPolicyCommands.begin() + 3));
}

// A tool that runs and fails is a different case from one that cannot be started:
// policies_patterns prints the first and returns, but lets StartFailure through.
TEST_F(UtilsRules, AProgramThatCannotBeStartedReachesTheCaller) {
  // load_user_rules returns early when the file is missing or holds no rules, so without a real
  // rule here it would not get as far as starting iptables-restore.
  write_text("/usr/local/etc/vorn/user.rules", "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n");
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"add_rule", [] { add_rule({"ACCEPT", "tcp", "", "", "", "", "", ""}); }},
      {"policies_patterns", [] { Utils::policies_patterns(); }},
      {"save_filtered_rules", [] { Utils::save_filtered_rules("vorn-user", "user.rules", "Regras customizadas"); }},
      {"load_user_rules", [] { Utils::load_user_rules(); }},
  };
  for (const auto& [name, operation] : operations) {
    FakeTools tools;
    hide_all_programs(tools);
    // The expected throw is caught inside the captured function, so the capture ends normally and
    // its output can be checked for silence.
    std::string out = test::capture_stdout([&] { EXPECT_THROW(operation(), StartFailure) << name; });
    EXPECT_EQ(out, "") << name;
  }
}

// --- save_filtered_rules and read_and_clean ----------------------------------

TEST_F(UtilsRules, SavedTaggedRulesComeBackWithIptablesRestore) {
  iptables({"-A", "INPUT", "-s", "10.0.0.1", "-p", "tcp", "--dport", "22", "-m", "comment", "--comment",
            "vorn-default", "-j", "ACCEPT"});
  iptables({"-A", "INPUT", "-s", "10.0.0.2", "-p", "tcp", "--dport", "80", "-m", "comment", "--comment",
            "vorn-user", "-j", "ACCEPT"});
  // The bare tag "vorn" contains neither searched tag, so this rule must end up in neither file.
  iptables({"-A", "INPUT", "-s", "10.0.0.3", "-m", "comment", "--comment", "vorn", "-j", "ACCEPT"});
  iptables({"-A", "INPUT", "-s", "10.0.0.4", "-m", "comment", "--comment", "vorn-default", "-j", "DROP"});
  const std::string default_body =
      "-A INPUT -s 10.0.0.1/32 -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT\n"
      "-A INPUT -s 10.0.0.4/32 -m comment --comment vorn-default -j DROP\n";
  const std::string user_body =
      "-A INPUT -s 10.0.0.2/32 -p tcp -m tcp --dport 80 -m comment --comment vorn-user -j ACCEPT\n";
  // Shows that saving replaces the file instead of adding to it.
  write_text("/usr/local/etc/vorn/default.rules", "old content\n");

  std::string saved_default, saved_user;
  EXPECT_EQ(test::capture_stdout([&] {
              saved_default = Utils::save_filtered_rules("vorn-default", "default.rules", "Regras default");
              saved_user = Utils::save_filtered_rules("vorn-user", "user.rules", "Regras customizadas");
            }),
            "[INFO] Regras default salvas em default.rules\n"
            "[INFO] Regras customizadas salvas em user.rules\n");
  // The returned text is the bare rule lines; the *filter and COMMIT frame that iptables-restore
  // needs exists in the file alone.
  EXPECT_EQ(saved_default, default_body);
  EXPECT_EQ(saved_user, user_body);
  EXPECT_EQ(read_text("/usr/local/etc/vorn/default.rules"), "*filter\n" + default_body + "COMMIT\n");
  EXPECT_EQ(read_text("/usr/local/etc/vorn/user.rules"), "*filter\n" + user_body + "COMMIT\n");

  // The chain is emptied so that what it holds afterwards came from the files. Both restores use
  // -n, which keeps existing rules; without it, loading the user rules would wipe the default
  // rules just restored.
  iptables({"-F", "INPUT"});
  run_capture({"iptables-restore", "-n", "/usr/local/etc/vorn/default.rules"});
  bool loaded = false;
  EXPECT_EQ(test::capture_stdout([&] { loaded = Utils::load_user_rules(); }), "[INFO] Regras customizadas carregadas\n");
  EXPECT_TRUE(loaded);
  // The order is now that of the two restores, not of the original chain: both default rules come
  // before the user rule that once stood between them.
  EXPECT_EQ(input_rules(), (std::vector<std::string>{
                               "-A INPUT -s 10.0.0.1/32 -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT",
                               "-A INPUT -s 10.0.0.4/32 -m comment --comment vorn-default -j DROP",
                               "-A INPUT -s 10.0.0.2/32 -p tcp -m tcp --dport 80 -m comment --comment vorn-user -j ACCEPT",
                           }));
}

TEST_F(UtilsRules, NoTaggedRuleGivesTheEmptyRuleFileAndSaysSo) {
  // Tagged "vorn" and not "vorn-user", so the listing has a rule but no match.
  iptables({"-A", "INPUT", "-s", "10.0.0.3", "-m", "comment", "--comment", "vorn", "-j", "ACCEPT"});
  write_text("/usr/local/etc/vorn/user.rules", "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n");
  // Starts as a non-empty value, so the empty result must come from the call.
  std::string saved = "unset";
  // The label is put in lower case inside this sentence: "Regras Customizadas" is printed as
  // "regras customizadas".
  EXPECT_EQ(test::capture_stdout([&] { saved = Utils::save_filtered_rules("vorn-user", "user.rules", "Regras Customizadas"); }),
            "[INFO] Nenhuma regras customizadas encontrada\n");
  EXPECT_EQ(saved, "");
  // The old rule must be gone: no match still writes the file, leaving the bare frame, which
  // load_user_rules later takes as no custom rules.
  EXPECT_EQ(read_text("/usr/local/etc/vorn/user.rules"), "*filter\nCOMMIT\n");
}

TEST_F(UtilsRules, TaggedRulesOfOtherTablesAreSavedToo) {
  iptables({"-t", "nat", "-A", "PREROUTING", "-s", "10.0.0.9", "-m", "comment", "--comment", "vorn-default",
            "-j", "ACCEPT"});
  const std::string line = "-A PREROUTING -s 10.0.0.9/32 -m comment --comment vorn-default -j ACCEPT\n";
  test::capture_stdout([] { Utils::save_filtered_rules("vorn-default", "default.rules", "Regras default"); });
  EXPECT_EQ(read_text("/usr/local/etc/vorn/default.rules"), "*filter\n" + line + "COMMIT\n");
}

TEST_F(UtilsRules, TheTagIsMatchedAsPlainTextAnywhereInTheLine) {
  FakeTools tools;
  // As a regular expression, "a.c" would also match "abc". The comment line is kept because the
  // tag is all that counts, and the last line lacks a line end to show that one is added. Error
  // output with status 0 is ignored.
  tools.add("iptables-save", "*filter\n-A INPUT a.c one\n-A INPUT abc two\n# a.c\n-A INPUT last a.c", "noise\n");
  std::string saved;
  test::capture_stdout([&] { saved = Utils::save_filtered_rules("a.c", "default.rules", "Regras default"); });
  EXPECT_EQ(saved, "-A INPUT a.c one\n# a.c\n-A INPUT last a.c\n");
  // One call with an empty argument list. Without a table option, iptables-save lists the tables
  // in use, which is how tagged rules outside the filter table are found.
  EXPECT_EQ(tools.calls("iptables-save"), Calls{{}});
}

// The listing has to be complete and decoded before the rule file is opened for writing; otherwise
// a failure would leave a cut or empty file in place of the last good one.
TEST_F(UtilsRules, AFailingOrUndecodableListingRaisesAndKeepsTheRuleFile) {
  const std::string old_file = "*filter\n-A INPUT -s 10.0.0.1/32 -m comment --comment vorn-user -j ACCEPT\nCOMMIT\n";
  // Printed by the fake together with status 1, so a usable line in the output of a failed tool
  // must still not be saved.
  const std::string tagged = "-A INPUT -s 10.0.0.2/32 -m comment --comment vorn-user -j ACCEPT\n";
  struct Case {
    const char* what;
    Answer answer;
    bool decode_error;
  };
  const std::vector<Case> cases = {
      {"iptables-save fails", {tagged, "iptables-save: cannot read\n", 1}, false},
      {"iptables-save fails with nothing listed", {"", "", 4}, false},
      {"listing is not UTF-8", {"-A INPUT \xff --comment vorn-user\n", "", 0}, true},
  };
  for (const auto& c : cases) {
    // Put back for every row, so an overwrite in one row cannot disturb the next.
    write_text("/usr/local/etc/vorn/user.rules", old_file);
    FakeTools tools;
    tools.add("iptables-save", c.answer.out, c.answer.err, c.answer.status);
    auto save = [] { Utils::save_filtered_rules("vorn-user", "user.rules", "Regras customizadas"); };
    std::string out = test::capture_stdout([&] {
      if (c.decode_error)
        EXPECT_THROW(save(), DecodeError) << c.what;
      else
        EXPECT_THROW(save(), CommandFailed) << c.what;
    });
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(read_text("/usr/local/etc/vorn/user.rules"), old_file) << c.what;
  }
}

TEST_F(UtilsRules, AnUntaggedLineThatIsNotUtf8DoesNotStopTheSave) {
  const std::string tagged = "-A INPUT -s 10.0.0.2/32 -m comment --comment vorn-user -j ACCEPT\n";
  FakeTools tools;
  // The byte \xe9 before the closing quote is not valid UTF-8, but its line has no tag. Decoding
  // therefore has to apply to the chosen lines, not to the listing as a whole; a foreign rule must
  // not block saving.
  tools.add("iptables-save", "*filter\n-A INPUT -m comment --comment \"caf\xe9\" -j ACCEPT\n" + tagged + "COMMIT\n");
  std::string saved;
  EXPECT_EQ(test::capture_stdout(
                [&] { saved = Utils::save_filtered_rules("vorn-user", "user.rules", "Regras customizadas"); }),
            "[INFO] Regras customizadas salvas em user.rules\n");
  EXPECT_EQ(saved, tagged);
  EXPECT_EQ(read_text("/usr/local/etc/vorn/user.rules"), "*filter\n" + tagged + "COMMIT\n");
}

TEST_F(UtilsRules, AMissingRuleDirectoryIsAFailureAndIsNotCreated) {
  iptables({"-A", "INPUT", "-s", "10.0.0.2", "-m", "comment", "--comment", "vorn-user", "-j", "ACCEPT"});
  fs::remove_all("/usr/local/etc/vorn");
  // One tag matches a rule and the other matches none. Both paths write a file, so both must fail
  // the same way.
  for (const char* tag : {"vorn-user", "no-such-tag"}) {
    std::string out = test::capture_stdout([&] {
      EXPECT_THROW(Utils::save_filtered_rules(tag, "user.rules", "Regras customizadas"), FileError) << tag;
    });
    EXPECT_EQ(out, "") << tag;
  }
  // Checked after both attempts: the save must not create the directory on its own.
  EXPECT_FALSE(fs::exists("/usr/local/etc/vorn"));
}

TEST_F(UtilsRules, ReadAndCleanGivesTheBodyWithoutFramingOrOuterWhiteSpace) {
  struct Case {
    std::string file, body;
  };
  // The last row fixes the order of the steps: removing "*filter\n" from "COMM*filter\nIT\nA\n"
  // joins up a "COMMIT\n", which is then removed as well, leaving "A". Markers go wherever they
  // occur, but a COMMIT without its line end is not one. White space is trimmed last, at the outer
  // ends.
  const std::vector<Case> cases = {
      {"*filter\nCOMMIT\n", ""},
      {"", ""},
      {"*filter\n-A INPUT -j ACCEPT\n-A INPUT -j DROP\nCOMMIT\n", "-A INPUT -j ACCEPT\n-A INPUT -j DROP"},
      {" \n*filter\n\t-A INPUT -j ACCEPT \n\nCOMMIT\n\n", "-A INPUT -j ACCEPT"},
      {"*filter\nA\n*filter\nB\nCOMMIT\nCOMMIT\n", "A\nB"},
      {"*filter\nA\nCOMMIT", "A\nCOMMIT"},
      {"COMM*filter\nIT\nA\n", "A"},
  };
  for (const auto& c : cases) {
    write_text("/usr/local/etc/vorn/default.rules", c.file);
    EXPECT_EQ(Utils::read_and_clean("default.rules"), c.body) << c.file;
  }
}

TEST_F(UtilsRules, ReadAndCleanOfAMissingFileRaisesSilently) {
  // A missing file is an error here, unlike in load_user_rules, which reports it and returns
  // false.
  std::string out = test::capture_stdout([] { EXPECT_THROW(Utils::read_and_clean("user.rules"), FileError); });
  EXPECT_EQ(out, "");
}

// --- save_ipsets -------------------------------------------------------------

TEST_F(UtilsRules, SaveIpsetsWritesWhatIpsetSaveLists) {
  run_capture({"ipset", "create", "edges", "hash:net"});
  run_capture({"ipset", "add", "edges", "10.1.2.3"});
  run_capture({"ipset", "create", "peers", "hash:net"});
  // Older content that must be replaced completely.
  write_text(Utils::ipsetsets, "old sets\n");
  bool saved = false;
  EXPECT_EQ(test::capture_stdout([&] { saved = Utils::save_ipsets(); }), "");
  EXPECT_TRUE(saved);
  const std::string file = read_text(Utils::ipsetsets);
  EXPECT_EQ(file, run_capture({"ipset", "save"}));
  // The comparison above would also hold for two empty listings, so these checks make sure that
  // the entry and the second set are really there.
  EXPECT_NE(file.find("add edges 10.1.2.3\n"), std::string::npos) << file;
  EXPECT_NE(file.find("create peers hash:net"), std::string::npos) << file;
}

// save_ipsets turns its failures into false and one printed line. That includes a tool that cannot
// be started, which save_filtered_rules passes on to its caller.
TEST_F(UtilsRules, AFailedSetSaveIsPrintedAndKeepsThePreviousSetFile) {
  const std::string previous = "create edges hash:net family inet\nadd edges 10.1.2.3\n";
  struct Case {
    const char* what;
    // A function and not an Answer, because one row needs a failing tool and the other needs no
    // tool to be found.
    std::function<void(FakeTools&)> arrange;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"listing fails",
       [](FakeTools& tools) { tools.add("ipset", "create partial hash:net\n", "ipset: broken\n", 1); },
       "Erro ao salvar IPSets: Command ['ipset', 'save'] returned non-zero exit status 1.\n"},
      {"listing cannot start", [](FakeTools& tools) { hide_all_programs(tools); },
       "Erro ao salvar IPSets: Cannot start ['ipset', 'save']: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(Utils::ipsetsets, previous);
    FakeTools tools;
    // Runs after the fakes exist, since hiding the programs points PATH at their directory.
    c.arrange(tools);
    bool saved = true;
    EXPECT_EQ(test::capture_stdout([&] { saved = Utils::save_ipsets(); }), c.printed);
    EXPECT_FALSE(saved);
    // The first row prints a partial listing before it fails, so this shows that output is not
    // written until the tool has succeeded.
    EXPECT_EQ(read_text(Utils::ipsetsets), previous);
  }

  // The file cannot be written: its directory is gone.
  fs::remove_all(Utils::base_path);
  bool saved = true;
  const std::string out = test::capture_stdout([&] { saved = Utils::save_ipsets(); });
  EXPECT_FALSE(saved);
  // The wording after the prefix comes from the file error, so just the prefix, the path and the
  // single line end are fixed.
  EXPECT_EQ(out.rfind("Erro ao salvar IPSets: ", 0), 0u) << out;
  EXPECT_NE(out.find(Utils::ipsetsets), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// --- load_user_rules ---------------------------------------------------------

TEST_F(UtilsRules, LoadUserRulesRestoresOnlyAFileThatHoldsRules) {
  struct Case {
    const char* what;
    // nullopt stands for no file at all, which is reported differently from an empty one.
    std::optional<std::string> file;
    int status;
    std::string printed;
    bool result;
    bool runs;
  };
  // Outer white space is ignored when looking for rules, but the inside of the frame is not:
  // "*filter\n\nCOMMIT\n" has an extra line end, so it counts as content and is restored.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, "[INFO] Arquivo user.rules não encontrado\n", false, false},
      {"empty frame", "*filter\nCOMMIT\n", 0, "[INFO] Nenhuma regra customizada\n", false, false},
      {"empty frame in white space", "\n *filter\nCOMMIT\n\t\n", 0, "[INFO] Nenhuma regra customizada\n", false, false},
      {"empty file", "", 0, "[INFO] Nenhuma regra customizada\n", false, false},
      {"only white space", " \n\n\t", 0, "[INFO] Nenhuma regra customizada\n", false, false},
      {"frame around an empty line", "*filter\n\nCOMMIT\n", 0, "[INFO] Regras customizadas carregadas\n", true, true},
      {"rules", "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n", 0, "[INFO] Regras customizadas carregadas\n", true, true},
      {"restore fails", "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n", 2,
       "[ERRO] Falha ao carregar user.rules: Command ['iptables-restore', '-n', "
       "'/usr/local/etc/vorn/user.rules'] returned non-zero exit status 2.\n",
       false, true},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left; removing a path that does not exist is no error.
    fs::remove(Utils::userrules);
    if (c.file) write_text(Utils::userrules, *c.file);
    FakeTools tools;
    tools.add("iptables-restore", "", "", c.status);
    // Starts as the opposite of the expected value, so a call that never assigned it would fail
    // the check.
    bool result = !c.result;
    EXPECT_EQ(test::capture_stdout([&] { result = Utils::load_user_rules(); }), c.printed) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    // Where nothing is to be loaded, iptables-restore must not be run at all, which the printed
    // message alone would not prove.
    EXPECT_EQ(tools.calls("iptables-restore"), (c.runs ? Calls{{"-n", Utils::userrules}} : Calls{})) << c.what;
  }
}

// --- check_new_client --------------------------------------------------------

// What stands at a path for a test: nothing, a directory, or a file's text.
struct PathState {
  // The text has a meaning for the kind file alone.
  enum Kind { missing, directory, file } kind;
  std::string text;
};
const PathState kMissing{PathState::missing, ""};
const PathState kDirectory{PathState::directory, ""};
PathState file_with(std::string text) { return {PathState::file, std::move(text)}; }

void make(const std::string& path, const PathState& state) {
  // Whatever an earlier row left must go first: a file cannot be written where a directory stands.
  // For the kind missing, this is the whole job.
  fs::remove_all(path);
  if (state.kind == PathState::directory) fs::create_directories(path);
  if (state.kind == PathState::file) write_text(path, state.text);
}

TEST_F(UtilsRules, ANodeIsNewWhenASavedFileIsMissingOrBothAreEmpty) {
  struct Case {
    const char* what;
    PathState sets, rules;
    bool is_new;
  };
  // Empty means zero bytes, so a single line end or a bare frame already makes the node a known
  // one. In the last row the rule path is a directory, which would raise if it were read: sets
  // that are not empty settle the answer before that.
  const std::vector<Case> cases = {
      {"no set file", kMissing, file_with("*filter\nCOMMIT\n"), true},
      {"no rule file", file_with("create edges hash:net\n"), kMissing, true},
      {"both empty", file_with(""), file_with(""), true},
      {"empty sets, framed rules", file_with(""), file_with("*filter\nCOMMIT\n"), false},
      {"empty sets, a line end in the rules", file_with(""), file_with("\n"), false},
      {"saved sets: rules not read", file_with("create edges hash:net\n"), kDirectory, false},
  };
  for (const auto& c : cases) {
    make(Utils::ipsetsets, c.sets);
    make(Utils::iptablerules, c.rules);
    bool is_new = !c.is_new;
    EXPECT_EQ(test::capture_stdout([&] { is_new = Utils::check_new_client(); }), "") << c.what;
    EXPECT_EQ(is_new, c.is_new) << c.what;
  }
}

TEST_F(UtilsRules, AnUnreadableSavedFileReachesTheHost) {
  // Both paths exist, so the check gets past the missing-file case and has to read the sets, which
  // fails on a directory. The error is passed on, not turned into an answer.
  make(Utils::ipsetsets, kDirectory);
  make(Utils::iptablerules, file_with(""));
  EXPECT_THROW(Utils::check_new_client(), FileError);
}

// --- check_firewall_status ---------------------------------------------------

TEST_F(UtilsRules, TheFirewallIsOnOnlyWhenTheWordAfterTheFirstSeparatorIsExactlyOn) {
  struct Case {
    const char* what;
    PathState file;
    bool on;
  };
  // The text is split at ": " and the second field is compared without trimming. "status: on:
  // since: today" gives "on", while "status: on\n" gives "on\n" and so counts as off.
  const std::vector<Case> cases = {
      {"on", file_with("status: on"), true},
      {"on with more fields after it", file_with("status: on: since: today"), true},
      {"key is not looked at", file_with("anything: on"), true},
      {"on and a line end", file_with("status: on\n"), false},
      {"on and a blank", file_with("status: on "), false},
      {"off", file_with("status: off"), false},
      {"upper case", file_with("status: ON"), false},
      {"no file", kMissing, false},
  };
  for (const auto& c : cases) {
    make(Utils::firewallconf, c.file);
    bool on = !c.on;
    // The status line is the whole output, also when the file is missing: that is a normal off,
    // with no failure message.
    EXPECT_EQ(test::capture_stdout([&] { on = Utils::check_firewall_status(); }), c.on ? "status-on\n" : "status-off\n")
        << c.what;
    EXPECT_EQ(on, c.on) << c.what;
  }
}

// A failure here is neither thrown nor silent: one line describes it, then the usual status-off
// line follows and the result is false.
TEST_F(UtilsRules, AStatusFileThatCannotBeReadOrHasNoStatusIsPrintedAsOff) {
  struct Case {
    const char* what;
    PathState file;
    // A part of the message that tells the causes apart; the full wording is left open.
    std::string failure_mentions;
  };
  const std::vector<Case> cases = {
      {"no separator", file_with("status:on\n"), "\": \""},
      {"empty", file_with(""), "\": \""},
      {"not UTF-8", file_with("status: \xff"), "UTF-8"},
      {"a directory", kDirectory, "directory"},
  };
  for (const auto& c : cases) {
    make(Utils::firewallconf, c.file);
    bool on = true;
    const std::string out = test::capture_stdout([&] { on = Utils::check_firewall_status(); });
    EXPECT_FALSE(on) << c.what;
    // Begins with the line end that closes the failure message, so the two lines are checked as
    // separate.
    const std::string suffix = "\nstatus-off\n";
    // An ASSERT, because the sizes are unsigned: with a shorter output the subtraction below would
    // wrap round and substr would throw.
    ASSERT_GT(out.size(), suffix.size()) << c.what;
    EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix) << c.what;
    const std::string failure = out.substr(0, out.size() - suffix.size());
    // The suffix is already cut off, so a line end found here would mean that the failure took
    // more than one line.
    EXPECT_EQ(failure.find('\n'), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(failure.find(c.failure_mentions), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(failure.find(Utils::firewallconf), std::string::npos) << c.what << ": " << out;
  }
}

}  // namespace
}  // namespace vorn::utils
