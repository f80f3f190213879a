// The peers controller of a distribution node: the peers' addresses go into
// the set "origin-peers", the rules are saved through the distribution rules
// controller, and the set "central-peers" is overwritten with the client
// addresses of the central monitoring service.
#pragma once

#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/controllers/regular/hovrand.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::distribution {

class DistributionPeersController : public regular::RegularPeersController {
 public:
  DistributionPeersController(utils::ModeValue mode, LoaderPtr kelbrin);

  // "origin-peers".
  const std::string& peer_set() const override;

  // Overwrites "central-peers" with `ips` through the rule-set controller of
  // the mode. The result, keys in this order:
  //   {"status": "skipped", "reason": "lista vazia"}   for an empty list,
  //   {"status": "partial", "errors": ["IP: why", ...]} when an address failed,
  //   {"status": "success", "added": N}                 otherwise.
  Json update_central_peers(const std::vector<std::string>& ips);

  // Adds one address to "central-peers" through `rules`: no failure when it
  // was added, else the one caught failure.
  static std::vector<Failure> _safe_append(BaseRulesController& rules, const std::string& ip);
};

}  // namespace vorn::controllers::distribution

#pragma GCC visibility pop
