// vorn-host's help: the command list, one command's help and the usage of
// a command line that names no command or gives the wrong arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox_fixture.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using utils::Utils;

// Compared character by character with the program's output, so a changed summary, column or line
// break must be changed here too. The text also ends the error output of the command lines that
// get the whole list, after one line that says what was wrong. The raw string closes right after a
// line break, so it ends in exactly one newline.
const std::string kCommandList = R"(usage: vorn-host COMMAND [ARGUMENT...]
       vorn-host help COMMAND   (or: vorn-host COMMAND --help)

Runs one operation of the firewall manager for the node's mode (the mode line of
/usr/local/etc/qor/engine.yml) and prints its result as one JSON value on the last
line of standard output; the lines before it are the node's own messages.
Exit status: 0 when the operation did what was asked; 1 when it failed or did only
part of it; 2 when the request was refused (an argument that is not valid, an
unknown edge, a command the node's mode does not serve); 64 for a usage error.

commands:
  mode                  The node's mode and origin address, from the engine file.
  firewall-status       Whether /etc/vorn-net-firewall.yml switches the firewall on.
  new-client            Whether the node has no saved firewall state yet.
  add-edges-json        Creates the engine's edge list as [] when it is missing.
  rules load            Applies the rule template, the VOD and origin addresses, the user rules.
  rules reset           Applies the template again (distribution: the distribution reset).
  rules clear           Clears the filter: no rule, every policy ACCEPT; the node is open.
  rules add JSON        Appends a user rule to INPUT (tagged vorn-user; rules save keeps it).
  rules save            Saves the rules and sets under /usr/local/etc/vorn.
  rules tables          Lists the filter table.
  rules one NUM         One rule of the filter table, by its number.
  rules restore JSON    Hands rule lines to iptables-restore: the tables they name are replaced.
  peers list            The engine's peer list, /usr/local/etc/qor/peers.json.
  peers one TOKEN       The peer with that token.
  peers add JSON        Admits a peer: listed, its addresses in the peer set, its port opened.
  peers delete JSON     Deletes a peer: its addresses leave the peer set, its record the list.
  peers central JSON    Replaces the set central-peers by these addresses (distribution).
  sets create JSON      Creates an ipset set through the node's rule-set controller.
  sets append JSON      Adds a member to an ipset set through the node's rule-set controller.
  edges list            The engine's edge list of the node's mode.
  edges one NAME        The edges of that name.
  edges get ID          The edge with that id.
  edges add JSON        Adds an edge: listed with a new id, in the set edges, port and route open.
  edges update ID JSON  Replaces an edge by a new record, which gets a new id.
  edges delete ID       Deletes an edge: record, route, and address unless another edge has it.
  doctor rebuild        Writes every listed edge's nginx route again, with one reload.
  reapply               Puts the VOD, edge and peer addresses back in their sets.
  follow                Follows the origin's edge list every 30 seconds, until SIGTERM or SIGINT.
  follow once           One pass of the origin edge-list follower.
  peers check           One peer-checker pass: the peers given by host name looked up again.
  central fetch         One client-address fetcher pass: the central service's addresses.
  serve                 Runs the node's background workers until SIGTERM or SIGINT.
  boot                  Brings the node back after a restart: saved sets, rules, lists, edge ports.
)";

// A command's help runs in a fixed order: usage, the summary as the command list words it,
// arguments, answer, example. The ID and JSON lines here stand unchanged in the usage error for a
// missing argument further down, so an edit to the wording has to be made in both places.
const std::string kEdgesUpdateHelp = R"(usage: vorn-host edges update ID JSON

Replaces an edge by a new record, which gets a new id.

arguments:
  ID    the edge's id, as its record holds it: any text, not only the eight
        hexadecimal digits of the ids this node gives
  JSON  the new edge record, as for edges add
answer:
  null: the old address, route and record replaced by the new ones. The edge gets a
  new "id": find it with edges list or edges one NAME. 404 for an unknown id; 422 as
  for edges add, with nothing changed.
example:
  vorn-host edges update 98c3fb15 '{"host": "198.51.100.22", "port": "8080", "name": "sp01"}'
)";

// The argument texts line up two spaces after the longest argument name. With ID alone they start
// nearer the margin than in the edges update help, where JSON sets the width.
const std::string kEdgesGetHelp = R"(usage: vorn-host edges get ID

The edge with that id.

arguments:
  ID  the edge's id, as its record holds it: any text, not only the eight
      hexadecimal digits of the ids this node gives
answer:
  EDGE; {"status": 404, "detail": "Edge not found"} when none has it.
example:
  vorn-host edges get 98c3fb15
)";

// The ID lines are the same as in the edges get help, while the answer differs: success is null
// here and the edge's record there.
const std::string kEdgesDeleteHelp = R"(usage: vorn-host edges delete ID

Deletes an edge: record, route, and address unless another edge has it.

arguments:
  ID  the edge's id, as its record holds it: any text, not only the eight
      hexadecimal digits of the ids this node gives
answer:
  null; {"status": 404, "detail": "Edge not found"} for an unknown id. The port rule
  stays.
example:
  vorn-host edges delete 98c3fb15
)";

// A command without arguments still has the arguments heading, with "none" under it. Its usage
// error leaves the argument lines out altogether.
const std::string kModeHelp = R"(usage: vorn-host mode

The node's mode and origin address, from the engine file.

arguments:
  none
answer:
  ["MODE", "ORIGIN"]: the last mode and origin lines of /usr/local/etc/qor/engine.yml, or
  ["vod", ORIGIN] when only /usr/local/etc/vod/engine.yml is there. ["", ""] when no file
  gives a mode: a file of five lines or fewer gives none; when neither file is there,
  they are looked for ten times, five seconds apart, before this answer.
example:
  vorn-host mode
)";

// Runs the real vorn-host program as a child process and looks at its exit status and both
// outputs, each compared separately so that text on the wrong stream fails a test.
class Help : public test::SandboxTest {
 protected:
  // The base set-up goes first, so whatever it puts at the engine path is gone when a test starts.
  // Removing a path that does not exist is no error for std::filesystem::remove.
  void SetUp() override {
    test::SandboxTest::SetUp();
    // Help never reads the mode: without an engine file, a command that
    // did would first print a rescan line and wait five seconds.
    std::filesystem::remove(Utils::engine);
  }
  // The list is taken by value, so putting the program's path in front changes this copy only, and
  // callers can go on using their own list for traces and expected names.
  test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return test::run_program(args);
  }
};

TEST_F(Help, TheCommandListGoesToStandardOutputWithExitZero) {
  // Help on help is the help.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "help"},
                                        {"help", "--help"}}) {
    // Taking the last word needs a list that is not empty, which holds for the five spellings
    // above; a run without any argument is a usage error and is tested with those.
    SCOPED_TRACE(args.back());
    auto r = host(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCommandList);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Help, ACommandsHelpGivesItsArgumentsItsAnswerAndAnExample) {
  struct Case {
    std::vector<std::string> args;
    // A reference to one of the constants above, which outlive the table, so several spellings can
    // share one expected text without copying it.
    const std::string& out;
  } cases[] = {
      {{"help", "edges", "update"}, kEdgesUpdateHelp},
      {{"edges", "update", "--help"}, kEdgesUpdateHelp},
      {{"--help", "edges", "update"}, kEdgesUpdateHelp},
      {{"help", "edges", "get"}, kEdgesGetHelp},
      {{"help", "edges", "delete"}, kEdgesDeleteHelp},
      {{"help", "mode"}, kModeHelp},
      {{"mode", "-h"}, kModeHelp},
  };
  for (const auto& c : cases) {
    // Reads two words without a check: a case added to this table needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = host(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The first word of a two-word command is enough to ask for help: the answer lists that group's
  // commands with their summaries from the command list, and exits 0. An unknown second word, as
  // in "sets make", is an error instead.
  auto r = host({"help", "sets"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "the sets commands:\n"
            "  sets create JSON      Creates an ipset set through the node's rule-set controller.\n"
            "  sets append JSON      Adds a member to an ipset set through the node's rule-set controller.\n"
            "Run 'vorn-host help COMMAND' for a command's arguments, answer and an example.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Help, AskingForACommandsHelpDoesNotRunIt) {
  // This rule and the DROP policy below give the filter something to lose: a clear that really ran
  // would remove the rule and set the policy to ACCEPT, and the listings before and after would
  // differ.
  test::run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8080", "-j", "ACCEPT"});
  test::run_capture({"iptables", "-P", "INPUT", "DROP"});
  // The -S listing holds the policies as well as the rules, without packet counters, so two
  // listings of an unchanged filter are equal.
  const std::string before = test::run_capture({"iptables", "-S"});
  // Each of these would do harm to the test if it ran: two change the filter, and follow goes on
  // until it gets a signal, so the run would not come back.
  for (std::vector<std::string> args : {std::vector<std::string>{"rules", "clear", "--help"}, {"rules", "reset", "-h"},
                                        {"follow", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = host(args);
    EXPECT_EQ(r.status, 0);
    // Drops the help switch, which leaves the command's own words for the expected usage line. For
    // follow one word remains, hence the size check in the next statement.
    args.pop_back();
    std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
    // Compares the first line with its newline and leaves the rest to the tests of whole help
    // texts. Output without a newline fails plainly: npos + 1 wraps to 0, the substring is empty,
    // and it differs from the expected line.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "usage: vorn-host " + name + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(test::run_capture({"iptables", "-S"}), before);
}

// How much usage is printed depends on how far the words match. A known command with the wrong
// number of arguments gets its own usage, an unknown second word after a known first one gets that
// group's usages, and the rest get the whole list. After "help" an unknown second word also gets
// the whole list.
TEST_F(Help, AUsageErrorPrintsTheUsageThatFitsOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rules", "add"},
       "vorn-host: rules add takes 1 argument, 0 given\n"
       "usage: vorn-host rules add JSON\n"
       "  JSON  a filter rule: \"target\", \"protocol\", \"iin\", \"src\", \"srcport\", \"iout\", \"dst\",\n"
       "        \"dstport\", every one a text (\"\" for none)\n"
       "Run 'vorn-host help rules add' for its answer and an example.\n"},
      {{"edges", "update", "98c3fb15"},
       "vorn-host: edges update takes 2 arguments, 1 given\n"
       "usage: vorn-host edges update ID JSON\n"
       "  ID    the edge's id, as its record holds it: any text, not only the eight\n"
       "        hexadecimal digits of the ids this node gives\n"
       "  JSON  the new edge record, as for edges add\n"
       "Run 'vorn-host help edges update' for its answer and an example.\n"},
      {{"mode", "extra"},
       "vorn-host: mode takes 0 arguments, 1 given\n"
       "usage: vorn-host mode\n"
       "Run 'vorn-host help mode' for its answer and an example.\n"},
      {{"sets", "make", "{}"},
       "vorn-host: no command 'sets make'\n"
       "usage:\n"
       "  vorn-host sets create JSON\n"
       "  vorn-host sets append JSON\n"
       "Run 'vorn-host help sets' for what each does.\n"},
      {{"nope"}, "vorn-host: no command 'nope'\n" + kCommandList},
      {{}, "vorn-host: no command given\n" + kCommandList},
      {{"help", "rules", "lod"}, "vorn-host: no command 'rules lod'\n" + kCommandList},
      // A command's words are arguments of their own.
      {{"rules load"}, "vorn-host: no command 'rules load': each word of a command is an argument of its own\n" +
                           kCommandList},
      {{"rules", "load now"}, "vorn-host: no command 'rules load now'\n"
                              "usage:\n"
                              "  vorn-host rules load\n"
                              "  vorn-host rules reset\n"
                              "  vorn-host rules clear\n"
                              "  vorn-host rules add JSON\n"
                              "  vorn-host rules save\n"
                              "  vorn-host rules tables\n"
                              "  vorn-host rules one NUM\n"
                              "  vorn-host rules restore JSON\n"
                              "Run 'vorn-host help rules' for what each does.\n"},
      {{"help", "rules load"}, "vorn-host: no command 'rules load'\n" + kCommandList},
  };
  for (const auto& c : cases) {
    // The case without arguments has no first word to read, so it gets a label of its own.
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    auto r = host(c.args);
    EXPECT_EQ(r.status, 64);
    // Nothing may appear on standard output, where a caller would look for the JSON result on the
    // last line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The number is checked as text, digit by digit in effect: a sign, a leading space or a trailing
// newline is refused, though common number parsers would skip or accept them. The empty text still
// counts as one argument, so the message is about its value and not about a missing argument.
TEST_F(Help, ARuleNumberThatIsNoWholeNumberIsAUsageError) {
  // Each argument, and how the usage line shows it.
  for (const auto& [number, shown] : {std::pair{"abc", "abc"}, std::pair{"", ""}, std::pair{"-1", "-1"},
                                      std::pair{"+1", "+1"}, std::pair{" 1", " 1"}, std::pair{"1.0", "1.0"},
                                      std::pair{"1\xc3", "1\xc3"}, std::pair{"1\n", "1\\n"}}) {
    SCOPED_TRACE(number);
    auto r = host({"rules", "one", number});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    // The refused text is quoted back. A newline in it is shown as the two characters \n, so the
    // message stays on one line, while the lone byte 0xc3 passes through as it came.
    EXPECT_EQ(r.err, std::string("vorn-host: rules one: NUM must be a whole number, not '") + shown +
                         "'\n"
                         "usage: vorn-host rules one NUM\n"
                         "  NUM  the rule's number in its chain, a whole number\n"
                         "Run 'vorn-host help rules one' for its answer and an example.\n");
  }
}

}  // namespace
}  // namespace vorn
