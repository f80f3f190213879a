/*
 * Checks the distribution controllers by what they leave behind: rows read from a filter listing,
 * rules and sets as the real iptables and ipset print them, or the commands that fake tools
 * record. The reset tests write a document, run one reset and compare the printed text, the filter
 * and the calls to the loader. They rely on one order, document rules, then loader, then policies,
 * and the recording loader takes its snapshot between the first and the last. Controllers made by
 * the reset fixture share that loader, so its records add up within a test. The peer tests work on
 * the peers file and a save script that logs its runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "support/capture.hpp"
#include "support/child_process.hpp"
#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
#include "support/proc_locks.hpp"
#include "support/sandbox_fixture.hpp"
#include "support/timing.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/distribution/glimmaro.hpp"
#include "vorn/controllers/distribution/daskmere_listing_dialect.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"

namespace vorn::controllers::distribution {
namespace {

using test::capture_stdout;
using test::read_text;
using test::run_capture;
using test::sorted_members;
using test::write_text;
using utils::Utils;
using Calls = std::vector<std::vector<std::string>>;

// The mode with its origin. Reset must hand this pair to the loader unchanged, so tests compare it
// with the recorded value.
const utils::ModePair kDistribution{"distribution", "10.0.0.1"};

// Every rule of the filter table (chain policies included), without the
// generator's dated comments.
std::string filter_rules() { return test::saved_table("filter", test::Counters::dropped); }

// The whole packet filter: the three tables and every set.
std::string whole_filter() {
  // Taken before and after a refused reset, two of these strings must be equal. Filter rules alone
  // would miss a flushed nat table or a changed set member.
  std::string state = filter_rules();
  for (const char* table : {"nat", "mangle"}) state += test::saved_table(table, test::Counters::dropped);
  return state + run_capture({"ipset", "save"});
}

// Rows are compared as JSON text, which needs no equality operator on RuleRow and shows both lists
// in full when they differ.
std::string rows_text(const std::vector<RuleRow>& rows) {
  Json list = Json::array();
  for (const RuleRow& row : rows) list.push_back(row.dict());
  return dump_indented(list);
}

// Builds an expected row from the fields that the tests vary. The counters are fixed at "0" and
// opt at "--", so such a row can match only a listing whose rule has counted no packets, which
// holds for the written listings and for rules just added.
RuleRow row(std::string num, std::string target, std::string protocol, std::string iin, std::string iout,
            std::string src, std::string dst, std::string srcport, std::string dstport, std::string chain) {
  return RuleRow{.num = std::move(num), .packets = "0", .bytes = "0", .target = std::move(target),
                 .protocol = std::move(protocol), .opt = "--", .iin = std::move(iin), .iout = std::move(iout),
                 .src = std::move(src), .dst = std::move(dst), .srcport = std::move(srcport),
                 .dstport = std::move(dstport), .Level = "", .Custom = "", .Chain = std::move(chain)};
}

// A loader that records its calls; what it finds in the filter when it is
// called shows where the reset calls it.
class RecordingLoader : public EdgePeerLoader {
 public:
  // The order matters here. The mode is recorded first, so an action can look at modes.back() and
  // a throwing action still leaves its call on record. The filter is read before the action runs,
  // so rules that the action adds do not show up in rules_seen.
  void kelbrin(const utils::ModeValue& mode) override {
    modes.push_back(mode);
    if (see_filter) rules_seen = filter_rules();
    if (action) action();
  }
  // One entry per call, which makes the size the number of times the loader was called. Loops that
  // reuse the loader clear it between cases.
  std::vector<utils::ModeValue> modes;
  // Turned off where the snapshot would get in the way, for example where the calls to fake tools
  // are counted.
  bool see_filter = true;
  // Holds the filter of the latest call and keeps its old text when the loader is not called, so a
  // test should check modes as well.
  std::string rules_seen;
  // An exception thrown here leaves kelbrin and reaches the reset, which is how the tests play a
  // loader that fails.
  std::function<void()> action;
};

// Fixture for the listing, saving and reset tests that work on the sandbox's files and packet
// filter. The loader is shared between the fixture and the controllers, so a test can set its
// action or read its records after a controller has been built.
class Distribution : public test::SandboxTest {
 protected:
  void SetUp() override {
    test::SandboxTest::SetUp();
    loader = std::make_shared<RecordingLoader>();
  }
  void write_document(const std::string& text) { write_text(Utils::ipsetdistribution, text); }
  // Controllers made here record into the same loader. A test that builds several of them sees
  // their calls in one list.
  DistributionController controller(utils::ModeValue mode = kDistribution) {
    return DistributionController(std::move(mode), loader);
  }
  std::shared_ptr<RecordingLoader> loader;
};

// PATH pointing at an empty directory for a while: no program can start.
class NoPrograms {
 public:
  // PATH must be set when this is built, since a std::string cannot be made from a null pointer.
  // The old value is copied before setenv, because the pointer from getenv may not outlive the
  // change. The change holds for the whole process until the destructor puts the old value back.
  NoPrograms() : old_(std::getenv("PATH")) { ::setenv("PATH", "/nonexistent-vorn-bin", 1); }
  ~NoPrograms() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// ---------------------------------------------------------------------------
// Listing

TEST(DistributionListing, ReadsEveryLineBoundaryAndWhiteSpaceAndOnlyLeadingPortMarkers) {
  // The pieces end their lines in different ways on purpose: "\r\n", "\v", U+2028, "\n" and
  // "\x1c". A reader that split at "\n" alone would run rules 2, 3 and 4 together into one line.
  const std::string listing =
      "Chain INPUT (policy DROP 0 packets, 0 bytes)\r\n"
      "num   pkts bytes target     prot opt in     out     source               destination\r\n"
      // tabs and a no-break space between the fields
      "1\t0\t0\tACCEPT\t6\t--\t*\t*\t0.0.0.0/0\t0.0.0.0/0 \xc2\xa0match-set cdn src tcp dpt:22\r\n"
      // a vertical tab and U+2028 end lines too
      "2 0 0 ACCEPT 6 -- eth0 * 10.0.0.0/8 0.0.0.0/0 tcp spt:1024 dpt:80\v"
      "3 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpts:1000:2000\xe2\x80\xa8"
      // a marker inside a field is no port; the later of two markers wins
      "4 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 xdpt:9 udp dpt:53 dpt:54\n"
      // nine fields: a rule without a target is left out
      "5 0 0 6 -- * * 0.0.0.0/0 0.0.0.0/0\n"
      // a comment holds no option, and "Chain " inside it starts no chain
      "6 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:81 /* dpt:99 Chain X (y) */\n"
      "7 0 0 DROP 6 -- * * 0.0.0.0/0 0.0.0.0/0 match-set peers dst tcp dpt:8080\n"
      "\n"
      "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "\n"
      "Chain user-chain (1 references)\x1c"
      "num   pkts bytes target     prot opt in     out     source               destination\x1c"
      "1 0 0 RETURN 0 -- * * 0.0.0.0/0 0.0.0.0/0\x1c";
  const std::vector<RuleRow> expected = {
      row("1", "ACCEPT", "6", "-", "-", "cdn", "0.0.0.0/0", "-", "22", "INPUT"),
      row("2", "ACCEPT", "6", "eth0", "-", "10.0.0.0/8", "0.0.0.0/0", "1024", "80", "INPUT"),
      row("3", "ACCEPT", "6", "-", "-", "0.0.0.0/0", "0.0.0.0/0", "-", "-", "INPUT"),
      row("4", "ACCEPT", "17", "-", "-", "0.0.0.0/0", "0.0.0.0/0", "-", "54", "INPUT"),
      row("6", "ACCEPT", "6", "-", "-", "0.0.0.0/0", "0.0.0.0/0", "-", "81", "INPUT"),
      row("7", "DROP", "6", "-", "-", "peers", "0.0.0.0/0", "-", "8080", "INPUT"),
      row("1", "RETURN", "0", "-", "-", "0.0.0.0/0", "0.0.0.0/0", "-", "-", "user-chain"),
  };
  EXPECT_EQ(rows_text(parse_distribution_listing(listing)), rows_text(expected));
  // Empty text is a listing without rules, not an error.
  EXPECT_TRUE(parse_distribution_listing("").empty());
}

// A listing with what the streamed reader must get right when it is cut
// anywhere: "\r\n" as one line end (the next line begins with "Chain " but
// is a rule, as no blank line stands before it), a lone "\r" (at the very
// end too), multi-byte line ends and blanks, tabs, comments holding "dpt:"
// and one over two lines, a rule before the first chain header (not read),
// and text that the JSON writer must escape.
const std::string kAwkwardListing =
    "0 0 0 ACCEPT 6 -- * * 1.1.1.1 0.0.0.0/0 tcp dpt:1\r\n"
    "\r\n"
    "Chain INPUT (policy DROP 0 packets, 0 bytes)\r\n"
    "num   pkts bytes target     prot opt in     out     source               destination\r\n"
    "1\t0\t0\tACCEPT\t6\t--\t*\t*\t0.0.0.0/0\t0.0.0.0/0 \xc2\xa0match-set cdn src tcp dpt:22 /* dpt:99 */\r\n"
    "Chain 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:23\r\n"
    "2 0 0 ACCEPT 6 -- w\xc3\xa9 * 10.0.0.0/8 0.0.0.0/0 tcp spt:1024 dpt:80\r"
    "3 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0\xe3\x80\x80tcp dpt:81\xe2\x80\xa8"
    "4 0 0 ACCEPT 17 -- * * 0.0.0.0/0 0.0.0.0/0 udp dpt:53 /* two\r\nlines dpt:7 */ \xc2\x85"
    "5 0 0 DROP 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp xdpt:9 dpt:8080 caf\xc3\xa9\v"
    "\r\n"
    "Chain user\\chain (1 references)\x1e"
    "num   pkts bytes target     prot opt in     out     source               destination\x1d"
    "1 0 0 RETURN 0 -- * * 0.0.0.0/0 0.0.0.0/0 \"quoted\" spt:7\r";

// Gives the rows as a Json array for dump_one_line. Its output is the reference for both the
// streamed rows and tables_one_line.
Json dicts(const std::vector<RuleRow>& rows) {
  Json list = Json::array();
  for (const RuleRow& row : rows) list.push_back(row.dict());
  return list;
}

// Uses the parser that sees the whole text as the reference, pins its rows by hand first, and then
// demands the same bytes from the streamed reader for each way of cutting the text.
TEST(DistributionListing, StreamedRowsAreTheJsonWritersRowsWhereverTheTextIsCut) {
  const std::vector<RuleRow> rows = parse_distribution_listing(kAwkwardListing);
  std::vector<std::string> seen;
  // Without this check a mistake shared by both readers would go unnoticed, since the loop below
  // only compares one with the other. The row "INPUT Chain" is the line that begins with "Chain "
  // straight after a rule, so its number field holds the word Chain. The second half of the
  // two-line comment has too few fields to be a row.
  for (const RuleRow& r : rows) seen.push_back(r.Chain + " " + r.num + " " + r.iin + " " + r.srcport + " " + r.dstport);
  ASSERT_EQ(seen, (std::vector<std::string>{"INPUT 1 - - 22", "INPUT Chain - - 23", "INPUT 2 w\xc3\xa9 1024 80",
                                            "INPUT 3 - - 81", "INPUT 4 - - 53", "INPUT 5 - - 8080",
                                            "user\\chain 1 - 7 -"}));
  const std::string whole = dump_one_line(dicts(rows));
  const std::string_view text = kAwkwardListing;
  // The bound is inclusive, so the first piece is empty at cut 0 and the rest is empty at cut
  // text.size(). Both must change nothing.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // Pieces of one byte split each "\r\n" and each multi-byte character, pieces of seven fall at
    // shifting places within a line, and text.size() hands over the whole rest at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, text.size()}) {
      RowArrayWriter writer(0);
      // std::ref makes the reader call this very writer. A copy would collect the rows and the
      // writer asked for its text below would know nothing of them.
      listing::RuleReader reader(std::ref(writer), DistributionListing{});
      reader.feed(text.substr(0, cut));
      // substr shortens the last piece when fewer than step bytes remain, so no length check is
      // needed.
      for (std::size_t at = cut; at < text.size(); at += step) reader.feed(text.substr(at, step));
      // The text ends in a lone "\r", which could still be the first half of "\r\n". The end of
      // input settles that, so the reader must finish before the writer is asked for its array.
      reader.finish();
      ASSERT_EQ(writer.finish(), whole) << "cut at " << cut << ", pieces of " << step;
    }
  }
}

// getTables and tables_one_line must agree on the rows and on the text they refuse, although they
// give the result in different forms.
TEST(DistributionListing, TablesInOneLineAreTheRowsOfGetTables) {
  DistributionController rules(kDistribution, nullptr);
  test::FakeTools tools;
  tools.add("iptables", kAwkwardListing);
  EXPECT_EQ(rules.tables_one_line(), dump_one_line(dicts(rules.getTables())));
  // Calls(2, ...) is two copies of one argument list: one run of iptables for each of the two
  // methods. calls() leaves out the program's name, while all_calls() puts it first.
  EXPECT_EQ(tools.calls("iptables"), (Calls(2, {"-nvL", "-t", "filter", "--line-numbers"})));
  // Text that is not UTF-8 is refused by both, even when every row was read.
  tools.add("iptables", kAwkwardListing + "\xff\n");
  EXPECT_THROW(rules.getTables(), DecodeError);
  EXPECT_THROW(rules.tables_one_line(), DecodeError);
}

TEST_F(Distribution, ListsTheLiveFilterAndLooksUpOneRule) {
  DistributionController rules = controller();
  // The set has to exist before the first add, because iptables refuses a rule that names an
  // unknown set.
  ASSERT_EQ(test::run_program({"ipset", "create", "cdn", "hash:net"}).status, 0);
  ASSERT_EQ(rules.add({.target = "ACCEPT", .protocol = "tcp", .src = "cdn", .dstport = "22"}), "success");
  ASSERT_EQ(rules.add({.target = "DROP", .protocol = "udp", .src = "10.0.0.0/8", .srcport = "53"}), "success");
  // The protocols come back as numbers, 6 for tcp and 17 for udp, though the rules were added by
  // name.
  const std::vector<RuleRow> expected = {
      row("1", "ACCEPT", "6", "-", "-", "cdn", "0.0.0.0/0", "-", "22", "INPUT"),
      row("2", "DROP", "17", "-", "-", "10.0.0.0/8", "0.0.0.0/0", "53", "-", "INPUT"),
  };
  EXPECT_EQ(rows_text(rules.getTables()), rows_text(expected));
  // one() looks a rule up by its number as text. An empty text and a number past the last rule
  // give no value instead of an error.
  EXPECT_EQ(rows_text({*rules.one("2")}), rows_text({expected[1]}));
  EXPECT_FALSE(rules.one(""));
  EXPECT_FALSE(rules.one("3"));
}

// ---------------------------------------------------------------------------
// Rule adding

TEST(DistributionAdd, BuildsTheArgumentListFromTheRecord) {
  // The first two cases show that "public" is special as a source only: there it adds no match at
  // all, while as a destination it is taken for a set name. The first also shows that iout adds no
  // argument. The empty record still gives "-p" and "-j" with empty values, since protocol and
  // target are passed on unconditionally.
  struct Case {
    models::Iptables rule;
    std::vector<std::string> args;
  } cases[] = {
      {{.target = "ACCEPT", .protocol = "tcp", .src = "public", .iout = "eth9", .dstport = "22"},
       {"-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"}},
      {{.target = "ACCEPT", .protocol = "tcp", .src = "10.0.0.0/8", .dst = "public"},
       {"-A", "INPUT", "-p", "tcp", "-s", "10.0.0.0/8", "-m", "set", "--match-set", "public", "dst", "-j",
        "ACCEPT", "-m", "comment", "--comment", "vorn"}},
      {{.target = "DROP", .protocol = "udp", .iin = "eth0", .src = "cdn", .srcport = "1024",
        .dst = "192.168.1.1", .dstport = "80"},
       {"-A", "INPUT", "-p", "udp", "-i", "eth0", "-m", "set", "--match-set", "cdn", "src", "-d",
        "192.168.1.1", "--sport", "1024", "--dport", "80", "-j", "DROP", "-m", "comment", "--comment",
        "vorn"}},
      // an address without a dot is taken for a set name
      {{.target = "ACCEPT", .protocol = "tcp", .src = "2001:db8::1"},
       {"-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "2001:db8::1", "src", "-j", "ACCEPT", "-m",
        "comment", "--comment", "vorn"}},
      {{}, {"-A", "INPUT", "-p", "", "-j", "", "-m", "comment", "--comment", "vorn"}},
  };
  for (const auto& c : cases) {
    test::FakeTools tools;
    // The fake writes to standard error but exits with 0. The exit status decides, so add must
    // still answer "success".
    tools.add("iptables", "", "a warning\n", 0);
    // Adding a rule needs no loader, so a null one will do.
    DistributionController rules(kDistribution, nullptr);
    EXPECT_EQ(rules.add(c.rule), "success") << c.rule.dict();
    EXPECT_EQ(tools.calls("iptables"), Calls{c.args}) << c.rule.dict();
  }
}

// add reports by its returned text and lets no exception out: "success", a message from iptables,
// or the text of an exception.
TEST(DistributionAdd, ReportsRefusalsAndFailuresAsText) {
  DistributionController rules(kDistribution, nullptr);
  const models::Iptables rule{.target = "ACCEPT", .protocol = "tcp", .dstport = "80"};
  {
    test::FakeTools tools;
    tools.add("iptables", "some output\n", "iptables: No chain/target/match by that name.\n", 1);
    // The answer holds what iptables wrote to standard error, with its own line end, and leaves
    // out its standard output. A caller that prints the answer and adds "\n" therefore shows an
    // empty line after it.
    EXPECT_EQ(rules.add(rule), "Erro iptables: iptables: No chain/target/match by that name.\n");
  }
  {
    // The block ends before the fakes below are set up, so PATH is back in place by then.
    NoPrograms none;
    EXPECT_EQ(rules.add(rule),
              std::string("Exceção: ") +
                  StartFailure({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "80", "-j", "ACCEPT", "-m",
                                "comment", "--comment", "vorn"},
                               ENOENT)
                      .what());
  }
  // A value that iptables would read as an option never reaches it.
  test::FakeTools tools;
  tools.add("iptables");
  // The refusal names the field and quotes the value, and it is made before iptables is started,
  // which the empty call list at the end confirms.
  EXPECT_EQ(rules.add({.target = "ACCEPT", .protocol = "tcp", .src = "--flush"}),
            "Exceção: src: must not begin with '-': \"--flush\"");
  EXPECT_EQ(rules.add({.target = "-F", .protocol = "tcp"}), "Exceção: target: must not begin with '-': \"-F\"");
  EXPECT_TRUE(tools.calls("iptables").empty());
}

// ---------------------------------------------------------------------------
// Saving and restoring

TEST_F(Distribution, SaveRunsTheScriptWithShAndReturnsItsFailure) {
  DistributionController rules = controller();
  const std::string marker = "/etc/vorn-net-firewall/saved";
  // The script has no "#!" line and gets no execute permission here. It is run as "sh <path>", so
  // $0 is the path, and what it prints reaches standard output.
  write_text(Utils::iptablessave, "echo \"saving as $0\"\necho one >> " + marker + "\n");
  std::optional<Failure> result;
  EXPECT_EQ(capture_stdout([&] { result = rules.save(); }), "saving as " + Utils::iptablessave + "\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(read_text(marker), "one\n");

  // A failing script comes back as a value, not as an exception. The caller has to look at the
  // result to learn that nothing was saved.
  write_text(Utils::iptablessave, "exit 3\n");
  result = rules.save();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->is<CommandFailed>());
  try {
    // rethrow brings the stored exception back in its own type, so the status and the argument
    // list can be read from it.
    result->rethrow();
  } catch (const CommandFailed& e) {
    EXPECT_EQ(e.status(), 3);
    EXPECT_EQ(e.argv(), (std::vector<std::string>{"sh", Utils::iptablessave}));
  }

  // With the script gone, sh still starts and then fails by itself. That is why the result is
  // CommandFailed and not a failure to start.
  std::filesystem::remove(Utils::iptablessave);
  result = rules.save();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<CommandFailed>());
}

TEST_F(Distribution, RestoreReplacesTheTablesAndReturnsARefusal) {
  DistributionController rules = controller();
  // The argument is a restore text given line by line, without line ends. The empty last entry
  // must do no harm.
  EXPECT_FALSE(rules.load_iptables_rules({"*filter", "-A INPUT -s 10.9.9.9/32 -j DROP", "COMMIT", ""}));
  EXPECT_NE(filter_rules().find("-A INPUT -s 10.9.9.9/32 -j DROP\n"), std::string::npos);
  std::optional<Failure> refused;
  // The output is captured only to keep it out of the test's own; its text is not checked. The
  // rule names a chain that does not exist, and the refusal is returned in the same way as from
  // save.
  capture_stdout([&] { refused = rules.load_iptables_rules({"*filter", "-A NOCHAIN -j DROP", "COMMIT"}); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is<CommandFailed>());
}

// ---------------------------------------------------------------------------
// Reset with the real tools

constexpr const char* kBasicRules =
    "-A INPUT -m pkttype --pkt-type multicast -j ACCEPT\n"
    "-A INPUT -i lo -j ACCEPT\n"
    "-A INPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT\n"
    "-A INPUT -p icmp -m icmp --icmp-type 11 -j ACCEPT\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";

// iptables-save spells these rules differently from the commands that add them: the flag set ALL
// is printed as its six flags, and "! --syn" as the mask FIN,SYN,RST,ACK with SYN alone set.
constexpr const char* kPolicyRules =
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j DROP\n"
    "-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state --state NEW -j DROP\n"
    "-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j DROP\n";

// The full text expected from filter_rules(). Since whole tables are compared, a leftover user
// chain or a rule in the wrong place fails the test as surely as a missing one.
std::string filter_table(const std::string& policies, const std::string& input) {
  return "*filter\n" + policies + input + "COMMIT\n";
}

// The chain policies that the loader sees. They also remain at the end when the policy step fails.
const std::string kOpen = ":INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n";
// The policies after a completed reset: incoming and forwarded packets are dropped by default,
// outgoing ones pass.
const std::string kClosed = ":INPUT DROP\n:FORWARD DROP\n:OUTPUT ACCEPT\n";

// The loader splits this test in two: rules_seen holds the filter after the document's rules, and
// the final read holds it after the policy step. Comparing both proves the order of the three
// steps.
TEST_F(Distribution, ResetRebuildsTheFilterFromTheDocumentThenCallsTheLoaderThenSetsThePolicies) {
  // What was there before: rules in all three tables, a user chain, a set
  // member that the document does not list.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"iptables", "-N", "old-chain"},
           {"iptables", "-A", "INPUT", "-s", "6.6.6.6", "-j", "DROP"},
           {"iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "--dport", "81", "-j", "REDIRECT"},
           {"iptables", "-t", "mangle", "-A", "PREROUTING", "-j", "MARK", "--set-mark", "1"},
           {"ipset", "create", "cdn", "hash:net"},
           {"ipset", "add", "cdn", "10.200.0.1"}})
    run_capture(command);
  // Ports come as a number and as a text, one entry has no port, and one group has members but no
  // rules. The members of "public" are given although no set is made for it. "no-such-set" cannot
  // be added to all-peers, and the unnamed group must give neither a set nor a rule for port 1.
  write_document(R"({"list": [
    {"name": "public", "type": "hash:net", "values": ["1.2.3.4"],
     "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"},
             {"dstport": "443", "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "cdn", "type": "hash:net", "values": ["10.1.0.0/16", "10.2.0.5", "10.3.0.7"],
     "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"},
             {"target": "ACCEPT", "protocol": "udp"}]},
    {"name": "mirrors", "type": "hash:ip", "values": ["10.9.0.1"]},
    {"name": "all-peers", "type": "list:set", "values": ["cdn", "mirrors", "no-such-set"],
     "ssh": [{"dstport": "8080", "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "", "type": "hash:net", "values": ["9.9.9.9"],
     "ssh": [{"dstport": 1, "target": "ACCEPT", "protocol": "tcp"}]}
  ]})");
  // The rules follow the order of the document. The "public" entries carry no set match, and the
  // udp entry without dstport covers all udp ports from the set.
  const std::string document_rules =
      "-A INPUT -p tcp -m tcp --dport 80 -m comment --comment vorn -j ACCEPT\n"
      "-A INPUT -p tcp -m tcp --dport 443 -m comment --comment vorn -j ACCEPT\n"
      "-A INPUT -p tcp -m set --match-set cdn src -m tcp --dport 22 -m comment --comment vorn -j ACCEPT\n"
      "-A INPUT -p udp -m set --match-set cdn src -m comment --comment vorn -j ACCEPT\n"
      "-A INPUT -p tcp -m set --match-set all-peers src -m tcp --dport 8080 -m comment --comment vorn -j "
      "ACCEPT\n";
  // The loader appends a rule of its own, which must come before the
  // policy step's rules.
  loader->action = [] { run_capture({"iptables", "-A", "INPUT", "-s", "10.7.7.7", "-j", "ACCEPT"}); };
  // iptables-save writes a single address with its /32 mask, unlike the command above.
  const std::string loader_rule = "-A INPUT -s 10.7.7.7/32 -j ACCEPT\n";

  DistributionController rules = controller();
  // The member that cannot be added and the skipped unnamed group are passed over without a
  // message.
  EXPECT_EQ(capture_stdout([&] { rules.reset(); }), "");

  ASSERT_EQ(loader->modes.size(), 1u);
  EXPECT_EQ(loader->modes[0], utils::ModeValue(kDistribution));
  EXPECT_EQ(loader->rules_seen, filter_table(kOpen, kBasicRules + document_rules));
  EXPECT_EQ(filter_rules(), filter_table(kClosed, kBasicRules + document_rules + loader_rule + kPolicyRules));
  // Chain lines with their policies remain in a cleared table, so the check looks for "-A " and
  // not for empty text.
  for (const char* table : {"nat", "mangle"}) {
    std::string saved = run_capture({"iptables-save", "-t", table});
    EXPECT_EQ(saved.find("-A "), std::string::npos) << table;
  }
  EXPECT_EQ(sorted_members("cdn"), "10.1.0.0/16\n10.2.0.5\n10.3.0.7\n10.200.0.1\n");
  EXPECT_EQ(sorted_members("mirrors"), "10.9.0.1\n");
  EXPECT_EQ(sorted_members("all-peers"), "cdn\nmirrors\n");
  EXPECT_NE(test::run_program({"ipset", "list", "public"}).status, 0);
  // The complete list of names, which shows that neither "public" nor the unnamed group made a
  // set.
  EXPECT_EQ(run_capture({"ipset", "list", "-n"}), "cdn\nmirrors\nall-peers\n");
}

TEST_F(Distribution, ResetReportsFailedStepsAndGoesOn) {
  write_document(R"({"list": [
    {"name": "cdn", "type": "hash:net", "values": ["10.2.0.5", "not an address"],
     "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "nosuch"},
             {"target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "odd", "type": "no:such-type", "values": ["10.2.0.6"],
     "ssh": [{"dstport": "0022", "target": "ACCEPT", "protocol": "tcp"}]}
  ]})");
  // The refused commands are run by hand first, so the expected output holds the words of the
  // installed iptables. The set cdn does not exist yet here, so this works only while iptables
  // objects to the protocol before it looks for the set.
  const test::ProgramResult refused = test::run_program(
      {"iptables", "-A", "INPUT", "-p", "nosuch", "-m", "set", "--match-set", "cdn", "src", "--dport", "22", "-j",
       "ACCEPT", "-m", "comment", "--comment", "vorn"});
  ASSERT_NE(refused.status, 0);
  // "odd" has an unknown type and will not be created, so its rule fails for want of the set. The
  // command carries port 22, while the reset's message keeps "0022" as the document has it.
  const test::ProgramResult no_set = test::run_program(
      {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "odd", "src", "--dport", "22", "-j",
       "ACCEPT", "-m", "comment", "--comment", "vorn"});
  ASSERT_NE(no_set.status, 0);
  loader->see_filter = false;
  DistributionController rules = controller();
  // The policy step cannot start iptables: the loader takes PATH away.
  std::unique_ptr<NoPrograms> none;
  // The object belongs to the test and not to the action, so PATH stays changed after the throw
  // and the policy step, which comes next, finds no iptables.
  loader->action = [&] {
    none = std::make_unique<NoPrograms>();
    throw Error("the engine's lists cannot be read");
  };
  std::string output = capture_stdout([&] { rules.reset(); });
  // PATH has to be restored before the filter is read, since the checks below start programs
  // themselves.
  none.reset();
  // Four lines for four failures. The bad member of cdn and the set that could not be created
  // print nothing of their own; the latter shows only through its rule. The policy step gives up
  // at its first command and reports once.
  EXPECT_EQ(output, "Erro ao aplicar regra cdn:22 - Erro iptables: " + refused.err + "\n" +
                        "Erro ao aplicar regra odd:0022 - Erro iptables: " + no_set.err + "\n" +
                        "Erro ao carregar edges/peers: the engine's lists cannot be read\n" +
                        "Erro ao aplicar políticas: " +
                        StartFailure({"iptables", "-P", "INPUT", "DROP"}, ENOENT).what() + "\n");
  // The policies are still open and none of the policy rules is there. The second rule of cdn is
  // in place, so one refused rule does not hold back those after it.
  EXPECT_EQ(filter_rules(),
            filter_table(kOpen, std::string(kBasicRules) +
                                    "-A INPUT -p tcp -m set --match-set cdn src -m comment --comment vorn -j ACCEPT\n"));
  EXPECT_EQ(sorted_members("cdn"), "10.2.0.5\n");
}

TEST_F(Distribution, ResetWithoutUsableDocumentAppliesOnlyTheBasicRulesTheLoaderAndThePolicies) {
  // What the reset says of a document that is missing or not JSON text.
  const auto load_failure = [](const std::optional<std::string>& content) {
    try {
      if (!content) throw FileError(Utils::ipsetdistribution, ENOENT);
      parse_json(*content, Utils::ipsetdistribution);
    } catch (const Error& e) {
      return std::string("Erro ao carregar ipset-distribution: ") + e.what() + "\n";
    }
    return std::string();
  };
  // A missing or unreadable text is reported and the reset goes on. A document without "list"
  // counts as an empty one and is not reported, unlike "list": null, which another test expects to
  // be refused.
  struct Case {
    const char* why;
    std::optional<std::string> content;  // none: no file
    bool reported;
  } cases[] = {
      {"no file", std::nullopt, true},
      {"empty file", "", true},
      {"not JSON", "{\"list\": [", true},
      {"not UTF-8", "{\"list\": [\"\xff\"]}", true},
      {"an empty list", R"({"list": []})", false},
      {"no list", R"({"other": 1})", false},
  };
  for (const auto& c : cases) {
    // Rules left from the case before would hide a reset that did nothing, so the filter, the file
    // and the record of calls all start afresh.
    test::reset_packet_filter();
    std::filesystem::remove(Utils::ipsetdistribution);
    if (c.content) write_document(*c.content);
    loader->modes.clear();
    DistributionController rules = controller();
    const std::string message = load_failure(c.content);
    // Checks the table itself: a case marked as reported must really fail to load, and the others
    // must not.
    EXPECT_EQ(message.empty(), !c.reported) << c.why;
    EXPECT_EQ(capture_stdout([&] { rules.reset(); }), message) << c.why;
    EXPECT_EQ(loader->rules_seen, filter_table(kOpen, kBasicRules)) << c.why;
    EXPECT_EQ(filter_rules(), filter_table(kClosed, std::string(kBasicRules) + kPolicyRules)) << c.why;
    EXPECT_EQ(loader->modes.size(), 1u) << c.why;
  }
}

TEST_F(Distribution, ResetWithoutLoaderOrWithAPlainModeNameStillSetsThePolicies) {
  write_document(R"({"list": []})");
  // Built directly, since the fixture's helper would pass its loader. A null loader is reported
  // like a failing one, and the policies are set all the same.
  DistributionController without(kDistribution, nullptr);
  EXPECT_EQ(capture_stdout([&] { without.reset(); }),
            "Erro ao carregar edges/peers: no edge and peer loader was given to this controller\n");
  EXPECT_EQ(filter_rules(), filter_table(kClosed, std::string(kBasicRules) + kPolicyRules));

  // The mode goes to the loader unchanged; a loader that needs a pair fails
  // on a plain name, and the reset reports it.
  loader->action = [this] {
    // The mode is already on record when the action runs, so back() is the value of the present
    // call.
    if (std::holds_alternative<std::string>(loader->modes.back())) throw Error("a (mode, origin) pair is required");
  };
  DistributionController plain = controller(std::string("distribution"));
  EXPECT_EQ(capture_stdout([&] { plain.reset(); }), "Erro ao carregar edges/peers: a (mode, origin) pair is required\n");
  // One entry, because the first controller had no loader to call.
  ASSERT_EQ(loader->modes.size(), 1u);
  EXPECT_EQ(loader->modes[0], utils::ModeValue(std::string("distribution")));
}

TEST_F(Distribution, ResetLeavesTheFilterUnchangedForADocumentItCannotApply) {
  // Each document holds two good groups first: none of them may be applied.
  const std::string good =
      R"({"name": "cdn", "type": "hash:net", "values": ["10.0.0.1"],
          "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
         {"name": "public", "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]})";
  // The first four documents are wrong as a whole, the others in their third entry. A reason names
  // the exact place, and adds the group's name once that is known to be a text: list[2]
  // ("x").ssh[0].target. A group named "public" needs no type, but its rules are checked like the
  // others.
  struct Case {
    std::string document;
    std::string reason;
  } cases[] = {
      {R"([])", "the document is not an object"},
      {R"({"list": null})", "the document.list is not a list"},
      {R"({"list": 5})", "the document.list is not a list"},
      {R"({"list": "cdn"})", "the document.list is not a list"},
      {R"({"list": [)" + good + R"(, 7]})", "list[2] is not an object"},
      {R"({"list": [)" + good + R"(, {"name": true}]})", "list[2].name is neither empty nor a text"},
      {R"({"list": [)" + good + R"(, {"name": 5, "type": "hash:net"}]})", "list[2].name is neither empty nor a text"},
      {R"({"list": [)" + good + R"(, {"name": "x"}]})", "list[2] (\"x\").type is missing or not a text"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": 3}]})", "list[2] (\"x\").type is missing or not a text"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "values": null}]})",
       "list[2] (\"x\").values is not a list"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "list:set", "values": 4}]})",
       "list[2] (\"x\").values is not a list"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "values": "10.0.0.1"}]})",
       "list[2] (\"x\").values is not a list"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "values": ["10.0.0.2", 5]}]})",
       "list[2] (\"x\").values[1] is not a text"},
      {R"({"list": [)" + good + R"(, {"name": "public", "ssh": null}]})", "list[2] (\"public\").ssh is not a list"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "ssh": "22"}]})",
       "list[2] (\"x\").ssh is not a list"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "ssh": [1]}]})",
       "list[2] (\"x\").ssh[0] is not an object"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "ssh": [{"protocol": "tcp"}]}]})",
       "list[2] (\"x\").ssh[0].target is missing"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "ssh": [{"target": "ACCEPT", "protocol": null}]}]})",
       "list[2] (\"x\").ssh[0].protocol: none is not an allowed value"},
      {R"({"list": [)" + good + R"(, {"name": "x", "type": "hash:ip", "ssh": [{"target": [], "protocol": "tcp"}]}]})",
       "list[2] (\"x\").ssh[0].target: str type expected"},
  };
  const std::string prefix = "Documento ipset-distribution não aplicado, filtro inalterado: ";
  // Gives the reset something to spoil: a rule that clearing would remove, a policy that differs
  // from the default, and a set that the documents do not mention.
  run_capture({"iptables", "-A", "INPUT", "-s", "6.6.6.6", "-j", "DROP"});
  run_capture({"iptables", "-P", "INPUT", "DROP"});
  run_capture({"ipset", "create", "kept", "hash:net"});
  run_capture({"ipset", "add", "kept", "10.8.0.1"});
  const std::string before = whole_filter();
  for (const auto& c : cases) {
    write_document(c.document);
    DistributionController rules = controller();
    // The reset prints nothing and raises the failure for its caller.
    std::string raised;
    // The exception is caught inside the captured call, so the printed text and the raised message
    // can both be checked. If nothing is thrown, raised stays empty and the next comparison fails.
    EXPECT_EQ(capture_stdout([&] {
                try {
                  rules.reset();
                } catch (const DistributionDocumentError& e) {
                  raised = e.what();
                }
              }),
              "")
        << c.document;
    EXPECT_EQ(raised, prefix + c.reason) << c.document;
    EXPECT_EQ(whole_filter(), before) << c.document;
  }
  // Checked once after the loop, since a single call in any case would leave an entry.
  EXPECT_TRUE(loader->modes.empty());

  // A document that exists but cannot be read is raised, before any change.
  std::filesystem::remove(Utils::ipsetdistribution);
  // A directory under the file's name exists but cannot be read as a file. A missing file is
  // merely reported and the reset goes on, whereas this one must stop it.
  std::filesystem::create_directory(Utils::ipsetdistribution);
  DistributionController rules = controller();
  EXPECT_THROW(rules.reset(), FileError);
  EXPECT_EQ(whole_filter(), before);
}

// The same refusal seen through the host program: the exception becomes a JSON answer on one line
// and an exit status of 1.
TEST_F(Distribution, HostAnswersAResetItCannotApplyAsAFailureAndLeavesTheFilter) {
  // The host runs as its own process and is given no mode by this test on the command line, so the
  // mode is set in the engine file.
  write_text(Utils::engine, "name: node\nmode: distribution\norigin: 10.0.0.1\nport: 1935\nid: 1\nend: 1\n");
  write_document(R"({"list": [{"name": "x"}]})");
  run_capture({"iptables", "-A", "INPUT", "-s", "6.6.6.6", "-j", "DROP"});
  const std::string before = whole_filter();
  test::ChildProcess reset({VORN_HOST_PATH, "rules", "reset"});
  EXPECT_EQ(reset.read_line(std::chrono::seconds(60)),
            std::string(R"({"error": "Documento ipset-distribution n\u00e3o aplicado, filtro inalterado: list[0] )")
                + R"((\"x\").type is missing or not a text"})");
  // No second line may follow: the failure is the whole answer.
  EXPECT_EQ(reset.read_line(std::chrono::seconds(60)), std::nullopt);
  EXPECT_EQ(reset.wait(), 1);
  EXPECT_EQ(whole_filter(), before);
}

// Every kind of dstport a document may hold, against the real iptables: the
// rule it gives (as iptables-save prints it, without the comment and the
// target), or the line that the reset prints in its place.
TEST_F(Distribution, ResetKeepsEveryOpeningTheDocumentGivesAndSkipsWhatIsNoPort) {
  // What iptables says of a port that it refuses.
  const auto refusal = [](const std::string& port) {
    // Asks the installed iptables for its own message, so the expected lines do not depend on its
    // wording. It runs while the table of cases is built, before the first filter reset of the
    // loop.
    return test::run_program({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", port, "-j", "ACCEPT"}).err;
  };
  struct Case {
    const char* dstport;   // the entry's value as JSON; null: no key at all
    const char* rule;      // the match iptables-save shows, or null: no rule
    std::string printed;   // the reset's line for it, if any; {g} stands for the group
  };
  // A text that is a plain whole number loses its sign and leading zeros: "010" gives port 10 and
  // not the octal 8. This holds for both ends of "010:020" too. A missing key, null, false, the
  // number 0 and an empty text give a rule without a port, which opens all tcp ports. The text "0"
  // is different and gives port 0.
  const std::vector<Case> cases = {
      {"22", "-p tcp -m tcp --dport 22", ""},
      {R"("22")", "-p tcp -m tcp --dport 22", ""},
      {R"("010")", "-p tcp -m tcp --dport 10", ""},
      {R"("+0443")", "-p tcp -m tcp --dport 443", ""},
      // A text with blanks goes on as the document gives it.
      {R"(" +0443 ")", nullptr, "Erro ao aplicar regra {g}: +0443  - Erro iptables: " + refusal(" +0443 ") + "\n"},
      {R"("8000:8100")", "-p tcp -m tcp --dport 8000:8100", ""},
      {R"("010:020")", "-p tcp -m tcp --dport 10:20", ""},
      {R"(":1023")", "-p tcp -m tcp --dport 0:1023", ""},
      {R"("60000:")", "-p tcp -m tcp --dport 60000:65535", ""},
      {R"("ssh")", "-p tcp -m tcp --dport 22", ""},
      {R"("ssh:http")", "-p tcp -m tcp --dport 22:80", ""},
      {R"("0x50")", "-p tcp -m tcp --dport 80", ""},
      {nullptr, "-p tcp", ""},
      {"null", "-p tcp", ""},
      {"false", "-p tcp", ""},
      {"0", "-p tcp", ""},
      {R"("")", "-p tcp", ""},
      {R"("0")", "-p tcp -m tcp --dport 0", ""},
      {R"("00")", "-p tcp -m tcp --dport 0", ""},
      // Every other scalar goes to iptables in its text form, which iptables
      // refuses here.
      {R"("65536")", nullptr, "Erro ao aplicar regra {g}:65536 - Erro iptables: " + refusal("65536") + "\n"},
      {"70000", nullptr, "Erro ao aplicar regra {g}:70000 - Erro iptables: " + refusal("70000") + "\n"},
      {"22.5", nullptr, "Erro ao aplicar regra {g}:22.5 - Erro iptables: " + refusal("22.5") + "\n"},
      {"true", nullptr, "Erro ao aplicar regra {g}:True - Erro iptables: " + refusal("True") + "\n"},
      // Only a list or an object is skipped before add().
      {"{}", nullptr, "Porta inválida na regra {g}:{} (de 1 a 65535); regra ignorada\n"},
      {"[22]", nullptr, "Porta inválida na regra {g}:[22] (de 1 a 65535); regra ignorada\n"},
      {R"("nosuch")", nullptr, "Erro ao aplicar regra {g}:nosuch - Erro iptables: " + refusal("nosuch") + "\n"},
      {R"("22 80")", nullptr, "Erro ao aplicar regra {g}:22 80 - Erro iptables: " + refusal("22 80") + "\n"},
      {R"("!")", nullptr, "Erro ao aplicar regra {g}:! - Erro iptables: " + refusal("!") + "\n"},
      {R"("1:2:3")", nullptr, "Erro ao aplicar regra {g}:1:2:3 - Erro iptables: " + refusal("1:2:3") + "\n"},
      // A text that begins with "-" reaches iptables only as the value of
      // --dport, and this controller refuses it before that.
      {R"("-j")", nullptr,
       "Erro ao aplicar regra {g}:-j - Exceção: dstport: must not begin with '-': \"-j\"\n"},
      {"-1", nullptr, "Erro ao aplicar regra {g}:-1 - Exceção: dstport: must not begin with '-': \"-1\"\n"},
  };
  // The same entry stands in "public" and in "cdn", so each kind of dstport is tried both without
  // and with a set match in front of it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dstport ? c.dstport : "no dstport");
    test::reset_packet_filter();
    Json entry = {{"target", "ACCEPT"}, {"protocol", "tcp"}};
    if (c.dstport) entry["dstport"] = Json::parse(c.dstport);
    // The same opening from a set, after one from anywhere.
    Json document = {{"list", Json::array({{{"name", "public"}, {"ssh", Json::array({entry})}},
                                           {{"name", "cdn"}, {"type", "hash:net"}, {"values", Json::array({"10.1.0.0/16"})},
                                            {"ssh", Json::array({entry})}}})}};
    write_document(document.dump());
    std::string printed;
    std::string rules;
    // Follows the order of the groups in the document, since the printed lines and the rules must
    // come in that order.
    for (const std::string group : {"public", "cdn"}) {
      std::string line = c.printed;
      // The marker is three characters long and stands once in a line. The "{}" of the case with
      // an empty object is not touched by this search.
      if (std::size_t at = line.find("{g}"); at != std::string::npos) line.replace(at, 3, group);
      printed += line;
      // The printed line has been added by now, so a case without a rule still expects its
      // message.
      if (!c.rule) continue;
      std::string match = c.rule;
      // "-p tcp" is six characters long, so the set match goes in right behind the protocol: "-p
      // tcp -m set --match-set cdn src -m tcp --dport 22". For a match that is just "-p tcp" it is
      // appended at the end.
      if (group == "cdn") match.insert(6, " -m set --match-set cdn src");
      rules += "-A INPUT " + match + " -m comment --comment vorn -j ACCEPT\n";
    }
    DistributionController reset = controller();
    EXPECT_EQ(capture_stdout([&] { reset.reset(); }), printed);
    EXPECT_EQ(filter_rules(), filter_table(kClosed, std::string(kBasicRules) + rules + kPolicyRules));
    // The set is created and filled even when its rule is refused or skipped.
    EXPECT_EQ(sorted_members("cdn"), "10.1.0.0/16\n");
  }
}

// A second process that holds the change lock holds the reset off until it
// lets go.
TEST_F(Distribution, ResetWaitsForTheChangeLockOfAnotherProcess) {
  write_document(R"({"list": []})");
  // A rule that the reset would remove, so the filter shows whether the reset has begun its work.
  run_capture({"iptables", "-A", "INPUT", "-s", "6.6.6.6", "-j", "DROP"});
  const std::string before = filter_rules();
  test::ChildProcess holder({LOCK_HELPER_PATH, "change"});
  // The helper must be holding the lock before the reset starts, otherwise the reset could win it
  // and finish.
  ASSERT_EQ(holder.read_line(), "locked");
  DistributionController rules = controller();
  // The reset blocks on the lock, so it needs a thread of its own while this one watches.
  auto done = std::async(std::launch::async, [&] { rules.reset(); });
  // Waits until one process is seen blocked on the lock file. Before that, an unchanged filter
  // would prove nothing, as the reset might not have come that far.
  EXPECT_TRUE(test::eventually(
      [] { return test::blocked_flocks(std::string(vorn::kLockDirectory) + "/change.lock") == 1; }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(filter_rules(), before);
  EXPECT_TRUE(loader->modes.empty());
  // The end of its input tells the helper to let go of the lock and exit.
  holder.close_input();
  EXPECT_EQ(holder.wait(), 0);
  // Waits for the reset and passes on an exception from its thread. The filter must not be read
  // before this.
  done.get();
  EXPECT_EQ(filter_rules(), filter_table(kClosed, std::string(kBasicRules) + kPolicyRules));
}

// ---------------------------------------------------------------------------
// Reset against fakes: the exact commands and their order

// The calls after the clearing, which begins the reset.
Calls after_clear(const Calls& calls) {
  // Commands that run ahead of the first flush of the filter table are left out of the comparison.
  // If no such flush ran, the result is empty and cannot equal the expected list.
  const std::vector<std::string> first = {"iptables", "-t", "filter", "-F"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == first) return Calls(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end());
  }
  return {};
}

// Puts the common start and the comment around a rule. The start ends in "-p", so the first word
// of match has to be the protocol.
std::vector<std::string> rule(std::vector<std::string> match) {
  std::vector<std::string> args = {"iptables", "-A", "INPUT", "-p"};
  args.insert(args.end(), match.begin(), match.end());
  args.insert(args.end(), {"-m", "comment", "--comment", "vorn"});
  return args;
}

// With fakes that accept every command, ports such as "abc" and 70000 show exactly how they are
// passed on, which real tools would hide behind a refusal.
TEST_F(Distribution, ResetRunsTheCommandsOfTheDocumentInOrder) {
  write_document(R"({"list": [
    {"name": null, "type": "hash:net", "values": ["9.9.9.9"], "ssh": [{"dstport": 1, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "public", "values": ["1.1.1.1"], "ssh": [
      {"dstport": 22, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "22", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "022", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": " +8080 ", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 0, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": null, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": false, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "22-23", "target": "ACCEPT", "protocol": "tcp"},
      {"target": "ACCEPT", "protocol": 6}]},
    {"name": "cdn", "type": "hash:net", "values": ["10.0.0.1", "10.0.0.2", "10.0.0.3"], "ssh": [
      {"dstport": 22.5, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": true, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": {}, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": [80], "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "abc", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "0", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 70000, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 443, "target": "DROP", "protocol": "udp"}]},
    {"name": "group", "type": "list:set", "values": ["cdn", "-exist"]},
    {"name": "ports", "type": "bitmap:port", "values": ["80"],
     "ssh": [{"dstport": 8443, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "-x", "type": "hash:net", "values": ["1.2.3.4"], "ssh": [{"dstport": 1, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "Public", "type": "HASH:NET", "values": ["1.2.3.5"]}
  ]})");
  test::FakeTools tools;
  tools.add("iptables");
  tools.add("ipset");
  std::size_t calls_before_loader = 0;
  loader->see_filter = false;
  // Notes how many commands had run when the loader was called, which fixes the loader's place
  // among them.
  loader->action = [&] { calls_before_loader = tools.all_calls().size(); };
  DistributionController rules = controller();
  // Lists and objects as a port, a member of a set list that begins with "-", and a group name
  // that begins with "-" are dropped with a message. The group whose name is null goes without
  // one.
  EXPECT_EQ(capture_stdout([&] { rules.reset(); }),
            "Porta inválida na regra cdn:{} (de 1 a 65535); regra ignorada\n"
            "Porta inválida na regra cdn:[80] (de 1 a 65535); regra ignorada\n"
            "Membro ignorado em group: \"-exist\"\n"
            "Grupo ignorado, nome ou tipo inválido: \"-x\"\n");
  // Repeated openings are not merged: 22, "22" and "022" give the same rule three times. The
  // number 0, "", null and false give the four rules without a port. No member is added to the
  // bitmap:port set. Names and types are compared with their case: "Public" gets a set of its own,
  // and HASH:NET is passed on as written but its members are not added.
  const Calls expected = {
      {"iptables", "-t", "filter", "-F"},
      {"iptables", "-t", "nat", "-F"},
      {"iptables", "-t", "mangle", "-F"},
      {"iptables", "-A", "INPUT", "-m", "pkttype", "--pkt-type", "multicast", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "8", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "11", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
      rule({"tcp", "--dport", "22", "-j", "ACCEPT"}),
      rule({"tcp", "--dport", "22", "-j", "ACCEPT"}),
      rule({"tcp", "--dport", "22", "-j", "ACCEPT"}),
      rule({"tcp", "--dport", " +8080 ", "-j", "ACCEPT"}),
      rule({"tcp", "-j", "ACCEPT"}),
      rule({"tcp", "-j", "ACCEPT"}),
      rule({"tcp", "-j", "ACCEPT"}),
      rule({"tcp", "-j", "ACCEPT"}),
      rule({"tcp", "--dport", "22-23", "-j", "ACCEPT"}),
      rule({"6", "-j", "ACCEPT"}),
      {"ipset", "create", "cdn", "hash:net", "-exist"},
      {"ipset", "add", "cdn", "10.0.0.1", "-exist"},
      {"ipset", "add", "cdn", "10.0.0.2", "-exist"},
      {"ipset", "add", "cdn", "10.0.0.3", "-exist"},
      rule({"tcp", "-m", "set", "--match-set", "cdn", "src", "--dport", "22.5", "-j", "ACCEPT"}),
      rule({"tcp", "-m", "set", "--match-set", "cdn", "src", "--dport", "True", "-j", "ACCEPT"}),
      rule({"tcp", "-m", "set", "--match-set", "cdn", "src", "--dport", "abc", "-j", "ACCEPT"}),
      rule({"tcp", "-m", "set", "--match-set", "cdn", "src", "--dport", "0", "-j", "ACCEPT"}),
      rule({"tcp", "-m", "set", "--match-set", "cdn", "src", "--dport", "70000", "-j", "ACCEPT"}),
      rule({"udp", "-m", "set", "--match-set", "cdn", "src", "--dport", "443", "-j", "DROP"}),
      {"ipset", "create", "group", "list:set", "-exist"},
      {"ipset", "add", "group", "cdn", "-exist"},
      {"ipset", "create", "ports", "bitmap:port", "-exist"},
      rule({"tcp", "-m", "set", "--match-set", "ports", "src", "--dport", "8443", "-j", "ACCEPT"}),
      {"ipset", "create", "Public", "HASH:NET", "-exist"},
      // the loader, then the policies
      {"iptables", "-P", "INPUT", "DROP"},
      {"iptables", "-P", "FORWARD", "DROP"},
      {"iptables", "-P", "OUTPUT", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "NONE", "-j", "DROP"},
      {"iptables", "-A", "INPUT", "-p", "tcp", "!", "--syn", "-m", "state", "--state", "NEW", "-j", "DROP"},
      {"iptables", "-A", "INPUT", "-p", "tcp", "--tcp-flags", "ALL", "ALL", "-j", "DROP"},
  };
  const Calls all = tools.all_calls();
  const Calls calls = after_clear(all);
  EXPECT_EQ(calls, expected);
  // The policy step runs six commands, three policies and three rules, and they are the last ones.
  // Any other difference would mean that the loader was called too early or too late.
  EXPECT_EQ(calls_before_loader, all.size() - 6);
  EXPECT_EQ(loader->modes.size(), 1u);
}

TEST_F(Distribution, ResetStopsSilentlyWhenTheFilterCannotBeCleared) {
  // reset calls clear() through the virtual method, so overriding it is enough to play a filter
  // that cannot be cleared. The constructors are inherited unchanged.
  class Unclearable : public DistributionController {
   public:
    using DistributionController::DistributionController;
    bool clear() override { return false; }
  };
  // A document that could be applied, so the silence below is due to clear() and not to an empty
  // list.
  write_document(R"({"list": [{"name": "cdn", "type": "hash:net", "values": ["10.0.0.1"]}]})");
  test::FakeTools tools;
  tools.add("iptables");
  tools.add("ipset");
  Unclearable rules(kDistribution, loader);
  EXPECT_EQ(capture_stdout([&] { rules.reset(); }), "");
  // Not even the sets or the closing policies are touched, because going on would pile new rules
  // on top of the old ones.
  EXPECT_TRUE(tools.all_calls().empty());
  EXPECT_TRUE(loader->modes.empty());
}

// ---------------------------------------------------------------------------
// Distribution peers

const std::string kListing =
    "Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination\n";

// Fixture for the peer tests. Its save script appends one line per run, so the text of the log
// gives the number of saves.
class DistributionPeers : public test::SandboxTest {
 protected:
  void SetUp() override {
    test::SandboxTest::SetUp();
    write_text(Utils::iptablessave, "echo saved >> " + kSaved + "\n");
  }
  // An absent log means that the script has not run, which reads as an empty text.
  std::string saves() { return std::filesystem::exists(kSaved) ? read_text(kSaved) : ""; }
  // Initialised with the object, before SetUp uses it to write the script.
  const std::string kSaved = "/etc/vorn-net-firewall/saves";
};

TEST_F(DistributionPeers, AdmitsIntoOriginPeersAndSavesThroughTheScript) {
  write_text(Utils::peers, "[]");
  test::FakeTools tools;
  tools.add("ipset");
  tools.add("iptables", kListing);
  // The peer operations tested here do not use the loader, so it is null.
  DistributionPeersController peers(kDistribution, nullptr);
  EXPECT_EQ(peers.peer_set(), "origin-peers");
  Json result;
  EXPECT_EQ(capture_stdout([&] {
              result = peers.add_peer_method({.oid = "7", .name = "p", .ips = std::vector<std::string>{"10.0.0.5"},
                                              .host = "p.example", .port = "8080"});
            }),
            "");
  EXPECT_TRUE(result.is_null());
  // The listing is read between adding the member and opening the port, because the rule is
  // appended only if no matching one is there yet. The set comes first, since a rule cannot name a
  // set that does not exist.
  const Calls expected = {
      {"ipset", "create", "origin-peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
      {"ipset", "-A", "origin-peers", "10.0.0.5"},
      {"iptables", "-nvL", "-t", "filter", "--line-numbers"},
      {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "origin-peers", "src", "--dport", "8080",
       "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"},
  };
  EXPECT_EQ(tools.all_calls(), expected);
  EXPECT_EQ(saves(), "saved\n");
  const Json stored = parse_json(read_text(Utils::peers), "peers");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["ips"], Json::array({"10.0.0.5"}));

  // The failed member add names the set.
  test::FakeTools failing;
  // The answers are used up in order: creating the set succeeds, adding the member is refused.
  failing.add_sequence("ipset", {{"", "", 0}, {"", "ipset: element already added\n", 1}});
  failing.add("iptables", kListing +
                              "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 match-set origin-peers src tcp dpt:8080 "
                              "/* vorn */\n");
  // A member that cannot be added is reported, but the port is still looked up afterwards.
  EXPECT_EQ(capture_stdout([&] { peers.addpeer({.port = "8080"}, "10.0.0.5"); }),
            "Não foi possível adicionar o host 10.0.0.5 ao ipset origin-peers.\n");
  // The listing already opens the port: nothing is appended.
  EXPECT_EQ(failing.calls("iptables"), (Calls{{"-nvL", "-t", "filter", "--line-numbers"}}));
}

TEST_F(DistributionPeers, DeletesFromOriginPeersAndSavesThroughTheScript) {
  write_text(Utils::peers,
             R"([{"oid": 1, "ips": ["10.0.0.5", "10.0.0.6"], "host": "a", "port": 80, "token": "T"},)"
             R"( {"oid": 2, "ips": ["10.0.0.6"], "host": "b", "port": 80, "token": "U"}])");
  test::FakeTools tools;
  tools.add("ipset");
  DistributionPeersController peers(kDistribution, nullptr);
  Json result;
  EXPECT_EQ(capture_stdout([&] { result = peers.delete_peer({.token = "T"}, nullptr); }), "");
  EXPECT_TRUE(result.is_null());
  // The single command also shows that the rule for the port is left in place.
  EXPECT_EQ(tools.all_calls(), (Calls{{"ipset", "del", "origin-peers", "10.0.0.5", "-exist"}}));
  EXPECT_EQ(read_text(Utils::peers), R"([{"oid": 2, "ips": ["10.0.0.6"], "host": "b", "port": 80, "token": "U"}])");
  EXPECT_EQ(saves(), "saved\n");
}

TEST_F(DistributionPeers, AdmissionWithTheRealToolsOpensThePortOnce) {
  write_text(Utils::peers, "[]");
  DistributionPeersController peers(kDistribution, nullptr);
  peers.add_peer_method({.oid = "1", .ips = std::vector<std::string>{"10.0.0.5", "10.0.0.6"}, .host = "a", .port = "8080"});
  // "0008080" is the same port as "8080", so the second peer adds its address and no second rule.
  // The rules are saved again even so.
  peers.add_peer_method({.oid = "2", .ips = std::vector<std::string>{"10.0.0.7"}, .host = "b", .port = "0008080"});
  EXPECT_EQ(sorted_members("origin-peers"), "10.0.0.5\n10.0.0.6\n10.0.0.7\n");
  EXPECT_EQ(filter_rules(),
            filter_table(kOpen,
                         "-A INPUT -p tcp -m set --match-set origin-peers src -m tcp --dport 8080 -m comment "
                         "--comment vorn -j ACCEPT\n"));
  EXPECT_EQ(saves(), "saved\nsaved\n");
}

// ---------------------------------------------------------------------------
// Central peers

TEST_F(DistributionPeers, CentralUpdateOverwritesTheSet) {
  // The set starts with an address that no update lists, so overwriting can be told from adding.
  run_capture({"ipset", "create", "central-peers", "hash:net"});
  run_capture({"ipset", "add", "central-peers", "10.99.0.1"});
  DistributionPeersController peers("distribution", nullptr);
  Json result;
  EXPECT_EQ(capture_stdout([&] { result = peers.update_central_peers({"10.0.0.1", "10.0.0.2", "10.1.0.0/16", "10.0.0.1"}); }),
            "");
  EXPECT_EQ(dump_one_line(result), R"({"status": "success", "added": 4})");
  EXPECT_EQ(sorted_members("central-peers"), "10.0.0.1\n10.0.0.2\n10.1.0.0/16\n");

  // Refused addresses are reported one by one; the others go in.
  result = peers.update_central_peers({"10.0.0.3", "2001:db8::1", "-exist", "cdn.example"});
  EXPECT_EQ(dump_one_line(result),
            R"({"status": "partial", "errors": ["2001:db8::1: not an IPv4 address or network", )"
            R"("-exist: not an IPv4 address or network", "cdn.example: not an IPv4 address or network"]})");
  EXPECT_EQ(sorted_members("central-peers"), "10.0.0.3\n");

  // When no address is usable, the set is still flushed and ends up empty.
  result = peers.update_central_peers({"::1"});
  EXPECT_EQ(dump_one_line(result), R"({"status": "partial", "errors": ["::1: not an IPv4 address or network"]})");
  EXPECT_EQ(sorted_members("central-peers"), "");

  run_capture({"ipset", "add", "central-peers", "10.0.0.9"});
  // An empty list is skipped before the flush and keeps the members, unlike the list above whose
  // entries are all refused.
  EXPECT_EQ(dump_one_line(peers.update_central_peers({})), R"({"status": "skipped", "reason": "lista vazia"})");
  EXPECT_EQ(sorted_members("central-peers"), "10.0.0.9\n");
}

TEST_F(DistributionPeers, CentralUpdateRunsNoIpsetForAnAddressThatIsNotIPv4) {
  test::FakeTools tools;
  // Four answers for create, flush and two adds. fe80::1 must use up none of them, otherwise the
  // refusal would not fall on 10.0.0.2.
  tools.add_sequence("ipset", {{"", "", 0}, {"", "", 0}, {"", "", 0}, {"", "ipset: hash is full\n", 1}});
  DistributionPeersController peers(kDistribution, nullptr);
  const Json result = peers.update_central_peers({"10.0.0.1", "fe80::1", "10.0.0.2"});
  // The expected text is taken from the exception's own message, so its wording is not repeated
  // here.
  const std::string refused =
      CommandFailed({"ipset", "add", "central-peers", "10.0.0.2", "-exist"}, 1, 0, false).what();
  EXPECT_EQ(dump_one_line(result), dump_one_line(Json{{"status", "partial"},
                                                       {"errors", {"fe80::1: not an IPv4 address or network",
                                                                   "10.0.0.2: " + refused}}}));
  EXPECT_EQ(tools.calls("ipset"), (Calls{{"create", "central-peers", "hash:net", "-exist"},
                                          {"flush", "central-peers"},
                                          {"add", "central-peers", "10.0.0.1", "-exist"},
                                          {"add", "central-peers", "10.0.0.2", "-exist"}}));

  // A set that cannot be created stops the update before the flush.
  test::FakeTools broken;
  broken.add("ipset", "", "ipset: Kernel error\n", 1);
  // Failing to create the set is thrown, not listed among the errors. As the flush is not reached,
  // members that were there would be kept.
  EXPECT_THROW(peers.update_central_peers({"10.0.0.1"}), CommandFailed);
  EXPECT_EQ(broken.calls("ipset"), (Calls{{"create", "central-peers", "hash:net", "-exist"}}));
}

// Two processes that overwrite the set at the same time: the set ends up
// holding one update's addresses, never a mixture of both.
TEST_F(DistributionPeers, ConcurrentCentralUpdatesDoNotMix) {
  // Both host processes read their mode from this file.
  write_text(Utils::engine, "name: node\nmode: distribution\norigin: 10.0.0.1\nport: 1935\nid: 1\nend: 1\n");
  const auto addresses = [](int block) {
    Json list = Json::array();
    std::string text;
    for (int i = 1; i <= 150; ++i) {
      std::string ip = "10." + std::to_string(block) + "." + std::to_string(i / 100) + "." + std::to_string(i % 100);
      list.push_back(ip);
      text += ip + "\n";
    }
    return std::pair{dump_one_line(list), text};
  };
  const auto [first, first_members] = addresses(1);
  const auto [second, second_members] = addresses(2);
  // The second round starts with the set already filled by the first, so the flush is tested under
  // competition too.
  for (int round = 0; round < 2; ++round) {
    test::ChildProcess a({VORN_HOST_PATH, "peers", "central", first});
    test::ChildProcess b({VORN_HOST_PATH, "peers", "central", second});
    EXPECT_EQ(a.read_line(std::chrono::seconds(60)), R"({"status": "success", "added": 150})");
    EXPECT_EQ(b.read_line(std::chrono::seconds(60)), R"({"status": "success", "added": 150})");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    // Either update may come last, so both outcomes are right. A mixture would have up to 300
    // members and equal neither text.
    const std::string now = sorted_members("central-peers");
    EXPECT_TRUE(now == first_members || now == second_members) << now;
  }
}

}  // namespace
}  // namespace vorn::controllers::distribution
