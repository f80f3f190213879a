// Utils: set listing, emptying a set member by member, and the vod set
// membership test, on real sets in the sandbox and on fake listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {


namespace {

using test::Answer;
using test::FakeTools;
using test::run_capture;
using Calls = std::vector<std::vector<std::string>>;

// Goes through the real ipset command, one call per member. The hash:net type takes single
// addresses and prefixes alike and lists a single address without "/32", which is why the tests
// can compare listings with the very text they added.
void make_set(const std::string& name, const std::vector<std::string>& members) {
  run_capture({"ipset", "create", name, "hash:net"});
  for (const auto& member : members) run_capture({"ipset", "add", name, member});
}

// The member lines of a real set's listing.
std::string members_of(const std::string& name) {
  const std::string listing = run_capture({"ipset", "list", name});
  // The 9 is the length of the marker, eight characters for "Members:" and one for the newline, so
  // an empty set gives "". The set has to exist, because the search relies on the marker being in
  // the listing.
  return listing.substr(listing.find("Members:\n") + 9);
}

class UtilsSets : public test::SandboxTest {};

TEST_F(UtilsSets, AnExistingSetGivesItsListingUnchanged) {
  make_set("edges", {"10.0.0.1", "10.2.0.0/16"});
  std::optional<std::string> listing;
  EXPECT_EQ(test::capture_stdout([&] { listing = Utils::verify_and_list_ipset("edges"); }), "");
  ASSERT_TRUE(listing);
  // The second listing is taken after the call, so the comparison holds only if the function left
  // the set alone and returned the text byte for byte.
  EXPECT_EQ(*listing, run_capture({"ipset", "list", "edges"}));
}

// The names tried are the tail, the head and the upper-case form of a set that does exist, so a
// substring search or a case-blind match over the set names would wrongly find it.
TEST_F(UtilsSets, ANameThatIsNotAWholeSetNameIsAMissingSet) {
  make_set("origin-peers", {"10.0.0.1"});
  for (const std::string name : {"peers", "origin", "ORIGIN-PEERS"}) {
    const std::string message = "O conjunto '" + name + "' não existe.\n";
    // Seeded with a value, so the check for an empty result passes only if the call really
    // assigned one.
    std::optional<std::string> listing = "unset";
    EXPECT_EQ(test::capture_stdout([&] { listing = Utils::verify_and_list_ipset(name); }), message);
    EXPECT_FALSE(listing) << name;
    EXPECT_EQ(test::capture_stdout([&] { Utils::clear_rules_for_block(name); }), message);
  }
  EXPECT_EQ(members_of("origin-peers"), "10.0.0.1\n");
}

// The first case fails on the listing of names, the second gets past it and fails on the listing
// of the set itself. The message carries the command and its exit status but not the tool's error
// text.
TEST_F(UtilsSets, AFailedListingIsReportedAndNothingIsDeleted) {
  struct Case {
    std::vector<Answer> answers;
    std::string failed;
  };
  const std::vector<Case> cases = {
      {{{"", "ipset: cannot list\n", 1}}, "['ipset', 'list', '-name'] returned non-zero exit status 1."},
      {{{"edges\n"}, {"", "", 2}}, "['ipset', 'list', 'edges'] returned non-zero exit status 2."},
  };
  for (const auto& c : cases) {
    const std::string message = "Erro ao executar o comando ipset: Command " + c.failed + "\n";
    FakeTools tools;
    tools.add_sequence("ipset", c.answers);
    std::optional<std::string> listing = "unset";
    EXPECT_EQ(test::capture_stdout([&] { listing = Utils::verify_and_list_ipset("edges"); }), message);
    EXPECT_FALSE(listing);
    // Queued again so that the second function also starts from the first answer of the case.
    tools.add_sequence("ipset", c.answers);
    EXPECT_EQ(test::capture_stdout([] { Utils::clear_rules_for_block("edges"); }), message);
    // Covers the calls of both functions: a deletion would show up as "del" in front.
    for (const auto& call : tools.calls("ipset")) EXPECT_EQ(call.front(), "list");
  }
}

TEST_F(UtilsSets, ClearingASetDeletesEveryMemberAndKeepsTheSet) {
  make_set("edges", {"10.0.0.1", "10.2.0.0/16", "192.168.1.7"});
  make_set("peers", {"10.5.5.5"});
  EXPECT_EQ(test::capture_stdout([] { Utils::clear_rules_for_block("edges"); }),
            "Members for block edges cleared successfully.\n");
  EXPECT_EQ(members_of("edges"), "");
  // The header can still be listed, so the set was emptied and not destroyed.
  EXPECT_NE(run_capture({"ipset", "list", "edges"}).find("Type: hash:net\n"), std::string::npos);
  EXPECT_EQ(members_of("peers"), "10.5.5.5\n");
}

TEST_F(UtilsSets, ClearingAnEmptySetSaysItHasNoMembers) {
  make_set("edges", {});
  EXPECT_EQ(test::capture_stdout([] { Utils::clear_rules_for_block("edges"); }), "No members found in block edges.\n");
}

TEST_F(UtilsSets, MembersAreTakenFromTheListingStrippedOneDeleteEach) {
  const std::string header = "Name: edges\nType: hash:net\nNumber of entries: 2\n";
  struct Case {
    const char* what;
    std::string listing;
    int delete_status;
    std::vector<std::string> deleted;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"padded members", header + "Members:\n  10.0.0.1 \n\n\t10.0.0.0/24\t\n", 0, {"10.0.0.1", "10.0.0.0/24"},
       "Members for block edges cleared successfully.\n"},
      {"failed deletes neither stop nor show", header + "Members:\n10.0.0.1\n10.0.0.2\n", 1,
       {"10.0.0.1", "10.0.0.2"}, "Members for block edges cleared successfully.\n"},
      {"no members section", header + "10.0.0.1\n", 0, {}, "No Members section found in the output for block edges.\n"},
      {"only blanks after the marker", header + "Members:\n \n\t\n", 0, {}, "No members found in block edges.\n"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // Answers in call order: the set names, the listing of the set, then the status given to a
    // delete.
    tools.add_sequence("ipset", {{"peers\nedges\n"}, {c.listing}, {"", "", c.delete_status}});
    EXPECT_EQ(test::capture_stdout([] { Utils::clear_rules_for_block("edges"); }), c.printed) << c.what;
    Calls expected = {{"list", "-name"}, {"list", "edges"}};
    for (const auto& member : c.deleted) expected.push_back({"del", "edges", member});
    EXPECT_EQ(tools.calls("ipset"), expected) << c.what;
  }
}

TEST_F(UtilsSets, CheckVodComparesTheAddressWithTheListedMembersAsText) {
  make_set("vod", {"10.0.0.5", "10.9.0.0/16"});
  struct Case {
    std::string address;
    bool found;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", true}, {"10.9.0.0/16", true}, {"10.0.0.6", false}, {"10.9.0.0", false}, {"", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so a call that assigned nothing would fail
    // the check.
    bool found = !c.found;
    EXPECT_EQ(test::capture_stdout([&] { found = Utils::check_vod(c.address); }), "") << c.address;
    EXPECT_EQ(found, c.found) << c.address;
  }
}

using test::capture_stderr;

// No line of ours: ipset's own words about the missing set reach our
// standard error as it wrote them.
TEST_F(UtilsSets, CheckVodWithoutAVodSetIsFalseAndLeavesIpsetsErrorOnStandardError) {
  make_set("edges", {"10.0.0.5"});
  const std::string ipset_says = test::run_program({"ipset", "list", "vod"}).err;
  ASSERT_NE(ipset_says, "");
  bool found = true;
  std::string out;
  const std::string err = capture_stderr([&] { out = test::capture_stdout([&] { found = Utils::check_vod("10.0.0.5"); }); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, ipset_says);
  EXPECT_FALSE(found);
}

TEST_F(UtilsSets, CheckVodReadsMemberLinesOfTheListing) {
  struct Case {
    const char* what;
    std::string listing;
    bool found;
  };
  const std::vector<Case> cases = {
      {"padded member", "Name: vod\nType: hash:net\nMembers:\n  10.0.0.5  \n", true},
      {"no members section", "Name: vod\nType: hash:net\n10.0.0.5\n", false},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("ipset", c.listing);
    EXPECT_EQ(Utils::check_vod("10.0.0.5"), c.found) << c.what;
    // One call is enough here: the set is listed directly, without asking for the set names first
    // as the clearing does.
    EXPECT_EQ(tools.calls("ipset"), (Calls{{"list", "vod"}})) << c.what;
  }
}

}  // namespace
}  // namespace vorn::utils
