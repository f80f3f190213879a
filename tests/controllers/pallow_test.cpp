/*
 * Checks how a controller is picked from the mode name and which words its set operations let
 * through to ipset. Each test builds its controller with RulesController::create and calls it
 * through the base pointer. One fixture test works on a real set, where repeats succeed and
 * conflicts raise; another puts a recording fake in place of ipset to show that a refused word
 * starts no command. The last test covers operations that answer with an HTTP error.
 */
#include "vorn/controllers/pallow.hpp"

#include <gtest/gtest.h>

#include "platform/rules_controllers.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"

namespace vorn::controllers {
namespace {

using test::run_capture;
using utils::ModePair;
using utils::ModeValue;

TEST(RulesControllerFactory, ChoosesByTheModeNameAndPassesTheModeOn) {
  // The match is exact: "Distribution" and " distribution" get the regular controller, as does an
  // empty name. A mode comes as a pair or as a bare string, and both forms must choose alike.
  const struct {
    ModeValue mode;
    bool distribution;
  } cases[] = {
      {ModePair{"distribution", "10.0.0.1"}, true}, {std::string("distribution"), true},
      {ModePair{"vod", ""}, false},                 {ModePair{"", ""}, false},
      {ModePair{"origin", "10.0.0.1"}, false},      {ModePair{"edge", ""}, false},
      {std::string("Distribution"), false},         {std::string(" distribution"), false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BaseRulesController> rules = RulesController::create(c.mode);
    const bool is_distribution = dynamic_cast<distribution::DistributionRulesController*>(rules.get()) != nullptr;
    const bool is_regular = dynamic_cast<regular::RegularRulesController*>(rules.get()) != nullptr;
    EXPECT_EQ(is_distribution, c.distribution) << utils::mode_name(c.mode);
    // Both sides are bools, so "not equal" means opposite: a distribution case must fail the
    // regular cast, and the others must pass it.
    EXPECT_NE(is_regular, c.distribution) << utils::mode_name(c.mode);
    EXPECT_EQ(rules->mode, c.mode);
  }
}

class RuleSets : public test::SandboxTest {};

TEST_F(RuleSets, CreateAndAppendKeepWhatIsThereAndRaiseWhatIpsetRefuses) {
  auto rules = RulesController::create(std::string("distribution"));
  EXPECT_EQ(rules->createSet({.name = "central-peers", .typevar = "hash:net"}), "success");
  EXPECT_EQ(rules->appendSet({.name = "central-peers", .ip = "10.1.0.1"}), "success");
  // Both again: the set and its member stay.
  EXPECT_EQ(rules->createSet({.name = "central-peers", .typevar = "hash:net"}), "success");
  EXPECT_EQ(rules->appendSet({.name = "central-peers", .ip = "10.1.0.1"}), "success");
  EXPECT_NE(run_capture({"ipset", "list", "central-peers"}).find("Members:\n10.1.0.1\n"), std::string::npos);

  // Repeating a create is fine with the same type, but hash:ip clashes with the hash:net set
  // already there. fd00::1 is refused because the set holds IPv4 addresses.
  EXPECT_THROW(rules->createSet({.name = "central-peers", .typevar = "hash:ip"}), CommandFailed);
  EXPECT_THROW(rules->appendSet({.name = "central-peers", .ip = "fd00::1"}), CommandFailed);
  EXPECT_THROW(rules->appendSet({.name = "no-such-set", .ip = "10.1.0.1"}), CommandFailed);
}

TEST_F(RuleSets, OptionLikeOrMalformedWordsNeverReachIpset) {
  test::FakeTools tools;
  tools.add("ipset");
  auto rules = RulesController::create(std::string("origin"));
  // Set names in ipset have at most 31 characters, so 32 is one too many. A line end after a valid
  // type must be caught as well.
  const struct {
    models::CreateSet set;
    const char* field;
  } creates[] = {{{"-exist", "hash:net"}, "name"},    {{"", "hash:net"}, "name"},
                 {{"a b", "hash:net"}, "name"},       {{std::string(32, 'a'), "hash:net"}, "name"},
                 {{"ok", "--help"}, "typevar"},       {{"ok", "hash:net\n"}, "typevar"}};
  for (const auto& c : creates) {
    try {
      rules->createSet(c.set);
      ADD_FAILURE() << c.set.name << " " << c.set.typevar;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
  try {
    rules->appendSet({.name = "ok", .ip = "-exist"});
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.field(), "ip");
  }
  EXPECT_TRUE(tools.all_calls().empty());
}

TEST(RuleSetStandIns, OtherOperationsAnswerNotSupported) {
  auto rules = RulesController::create(std::string("origin"));
  try {
    rules->getStatus();
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 501);
    EXPECT_EQ(e.detail(), "getStatus is not supported by this node's rule-set controller");
  }
  EXPECT_THROW(rules->removeByLine("1"), HttpError);
  EXPECT_THROW(rules->add_ip_to_operators({.ip = "10.0.0.1"}), HttpError);
}

}  // namespace
}  // namespace vorn::controllers
