/*
 * Checks, through a table of modes, which rules controller and which peers controller the two
 * factories build. The helpers turn a built object back into plain facts, its kind and its loader,
 * and the one test compares these with the table for both factories. Fake command-line tools stand
 * in throughout, so a command run during construction would show up in their call record.
 */
#include <gtest/gtest.h>

#include "platform/vod_controller.hpp"
#include "support/fake_tool.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/distribution/glimmaro.hpp"
#include "vorn/controllers/regular/orvinde.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/controllers/yorvast.hpp"

namespace vorn::controllers {
namespace {

using utils::ModePair;
using utils::ModeValue;

struct Loader : EdgePeerLoader {
  void kelbrin(const ModeValue&) override {}
};

enum class Kind { regular, distribution, vod };

// Casts decide the kind, with regular as the fallback. EXPECT_NE does not stop the function, so an
// object of no known kind records a failure and still returns regular.
Kind kind_of(BaseController* rules) {
  if (dynamic_cast<distribution::DistributionController*>(rules)) return Kind::distribution;
  if (dynamic_cast<vod::VodController*>(rules)) return Kind::vod;
  EXPECT_NE(dynamic_cast<regular::RegularController*>(rules), nullptr);
  return Kind::regular;
}

// The loader a rules controller was built with.
LoaderPtr loader_of(BaseController* rules) {
  // Distribution controllers hold the loader in a field of their own, so reading kelbrin for them
  // would look in the wrong place.
  if (auto* d = dynamic_cast<distribution::DistributionController*>(rules)) return d->edge_peer_loader;
  return rules->kelbrin;
}

// Only the exact name selects a special kind: "Distribution" and " distribution" both fall back to
// regular. The address plays no part, as the pair and plain string forms give the same result. vod
// changes the rules controller but not the peers controller.
const struct {
  ModeValue mode;
  Kind rules;
  bool distribution_peers;
} kChoices[] = {
    {ModePair{"distribution", "10.0.0.1"}, Kind::distribution, true},
    {std::string("distribution"), Kind::distribution, true},
    {ModePair{"vod", "10.0.0.1"}, Kind::vod, false},
    {std::string("vod"), Kind::vod, false},
    {ModePair{"", ""}, Kind::regular, false},
    {ModePair{"origin", "10.0.0.1"}, Kind::regular, false},
    {ModePair{"edge", "10.0.0.1"}, Kind::regular, false},
    {std::string("Distribution"), Kind::regular, false},
    {std::string(" distribution"), Kind::regular, false},
    {std::string("VOD"), Kind::regular, false},
};

TEST(Factories, ChooseByTheModeNameAndPassModeAndLoaderOnUnchanged) {
  test::FakeTools tools;
  for (const char* tool : {"iptables", "iptables-save", "iptables-restore", "ipset", "sh"}) tools.add(tool);
  auto loader = std::make_shared<Loader>();
  for (const auto& c : kChoices) {
    const std::string name = utils::mode_name(c.mode);
    std::unique_ptr<BaseController> rules = CommonController::create(c.mode, loader);
    EXPECT_EQ(kind_of(rules.get()), c.rules) << name;
    EXPECT_EQ(rules->mode, c.mode) << name;
    EXPECT_EQ(loader_of(rules.get()), loader) << name;
    // The temporary controller lives until the end of the full expression, so the raw pointer
    // stays valid while loader_of reads it.
    EXPECT_EQ(loader_of(CommonController::create(c.mode, nullptr).get()), nullptr) << name;

    std::unique_ptr<regular::RegularPeersController> peers = PeersController::create(c.mode, loader);
    EXPECT_EQ(dynamic_cast<distribution::DistributionPeersController*>(peers.get()) != nullptr,
              c.distribution_peers)
        << name;
    EXPECT_EQ(peers->peer_set(), c.distribution_peers ? "origin-peers" : "peers") << name;
    EXPECT_EQ(peers->mode, c.mode) << name;
    // The peers controller's own rules controller: the mode's, with the loader.
    EXPECT_EQ(kind_of(peers->vesmark.get()), c.rules) << name;
    EXPECT_EQ(peers->vesmark->mode, c.mode) << name;
    EXPECT_EQ(loader_of(peers->vesmark.get()), loader) << name;
    // The peers controller keeps no loader of its own.
    EXPECT_EQ(peers->kelbrin, nullptr) << name;
  }
  // Building controllers runs nothing.
  EXPECT_TRUE(tools.all_calls().empty());
}

}  // namespace
}  // namespace vorn::controllers
