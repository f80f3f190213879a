#include "vorn/controllers/distribution/glimmaro.hpp"

#include "platform/pelmary.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/pallow.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/models/ulvendor.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::controllers::distribution {

namespace {

constexpr const char* kCentralSet = "central-peers";

}  // namespace

DistributionPeersController::DistributionPeersController(utils::ModeValue mode, LoaderPtr kelbrin)
    : RegularPeersController(std::move(mode), std::move(kelbrin)) {}

const std::string& DistributionPeersController::peer_set() const {
  static const std::string set = "origin-peers";
  return set;
}

Json DistributionPeersController::update_central_peers(const std::vector<std::string>& ips) {
  if (ips.empty()) return Json{{"status", "skipped"}, {"reason", "lista vazia"}};

  std::unique_ptr<BaseRulesController> rules = RulesController::create(mode);
  // One update at a time on the node: the set holds exactly the addresses of
  // the update that ran last, never a mixture of two.
  auto lock = lock_changes();
  rules->createSet(models::CreateSet{.name = kCentralSet, .typevar = "hash:net"});
  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::discard;
  filter::flush_set(kCentralSet).run(options);

  Json errors = Json::array();
  for (const std::string& ip : ips) {
    // The set takes IPv4 addresses and networks only; anything else, text
    // that ipset would read as an option included, never reaches ipset.
    if (!utils::is_ipv4_member(ip)) {
      errors.push_back(ip + ": not an IPv4 address or network");
      continue;
    }
    for (const Failure& failure : _safe_append(*rules, ip)) errors.push_back(ip + ": " + failure.text());
  }
  if (!errors.empty()) return Json{{"status", "partial"}, {"errors", std::move(errors)}};
  return Json{{"status", "success"}, {"added", ips.size()}};
}

std::vector<Failure> DistributionPeersController::_safe_append(BaseRulesController& rules, const std::string& ip) {
  try {
    rules.appendSet(models::AppendSet{.name = kCentralSet, .ip = ip});
    return {};
  } catch (const std::exception&) {
    return {Failure::current()};
  }
}

}  // namespace vorn::controllers::distribution
