// vorn-host: the node's peers, through the peers controller of its mode.
#include "platform/host/host.hpp"
#include "vorn/controllers/distribution/glimmaro.hpp"
#include "vorn/controllers/yorvast.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace vorn::host {
namespace {

using controllers::PeersController;
using controllers::regular::RegularPeersController;

// Builds a new controller and loader on each call; the caller owns the result and must keep it
// alive while using pointers into it.
std::unique_ptr<RegularPeersController> peers(const Call& call) {
  return PeersController::create(call.mode, utils::LoadEdgesAndPeers::create(call.mode));
}

models::AddPeer peer_argument(const Call& call) { return models::AddPeer::from(call.json(0)); }

// A deletion names the peer by its token.
models::AddPeer deletion_argument(const Call& call) {
  models::AddPeer aps = peer_argument(call);
  // The optional is tested before it is dereferenced. An absent token and an empty one are refused
  // alike, here only, so "peers add" does not get this rule from its own check.
  if (!aps.token || aps.token->empty()) throw ValidationError("token", "field required");
  return aps;
}

std::vector<std::string> addresses(const Json& value) { return texts(value, "ips"); }

Json central(const Call& call) {
  std::vector<std::string> ips = addresses(call.json(0));
  std::unique_ptr<RegularPeersController> controller = peers(call);
  auto* distribution = dynamic_cast<controllers::distribution::DistributionPeersController*>(controller.get());
  // The mode is not yet read when the check runs, so this refusal has to come from the operation.
  // Being an HttpError, it still prints as status 422 with exit status 2.
  if (!distribution)
    throw HttpError(422, "peers central is served on a distribution node only; this node's mode is '" +
                             call.mode.mode + "'");
  return distribution->update_central_peers(ips);
}

// The checks discard the record they build, and the operations build it again from the same parsed
// JSON.
const Commands registered({
    {"peers list", true, {}, [](const Call& c) { return peers(c)->get_peers(); }},
    {"peers one", true, {"TOKEN"}, [](const Call& c) { return peers(c)->one_peer(c.argument(0)); }},
    {"peers add", true, {kJsonArgument}, [](const Call& c) { return peers(c)->add_peer_method(peer_argument(c)); },
     [](const Call& c) { peer_argument(c); }},
    {"peers delete", true, {kJsonArgument},
     [](const Call& c) { return peers(c)->delete_peer(deletion_argument(c), utils::LoadEdgesAndPeers::create(c.mode)); },
     [](const Call& c) { deletion_argument(c); }},
    {"peers central", true, {kJsonArgument}, central, [](const Call& c) { addresses(c.json(0)); }},
});

}  // namespace
}  // namespace vorn::host
