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

const Commands registered({
    {"peers list", true, {},
     {"The engine's peer list, /usr/local/etc/qor/peers.json.", "",
      "[PEER, ...]: every record as stored (\"oid\", \"name\", \"ips\", \"host\", \"port\", \"peering\",\n"
      "\"token\", \"network_protocol\"); {\"error\": TEXT} when the file cannot be read.",
      ""},
     [](const Call& c) { return peers(c)->get_peers(); }},
    {"peers one", true, {"TOKEN"},
     {"The peer with that token.", "TOKEN  the 40 letters and digits that peers add gave the peer",
      "The record; {} when no peer has that token; {\"error\": TEXT} when the file cannot be\n"
      "read.",
      "k3Xq9ZbT2mLw8RvN4sYc7HdJ1fGp6AeU0oKiQzVx"},
     [](const Call& c) { return peers(c)->one_peer(c.argument(0)); }},
    {"peers add", true, {kJsonArgument},
     {"Admits a peer: listed, its addresses in the peer set, its port opened.",
      "JSON  a peer record: \"oid\" (a whole number), \"name\", \"ips\" (IPv4 addresses or\n"
      "      networks; without them, the addresses \"host\" resolves to), \"host\", \"port\"\n"
      "      (1 to 65535), \"networkProtocol\" (\"v4only\", \"v6only\" or \"both\")",
      "null: the record listed with a new \"token\" and \"peering\": \"WAITING_PEER\", its\n"
      "addresses in the set peers (origin-peers on a distribution node), one ACCEPT rule for\n"
      "its port from that set. The node's own \"Este host j\\u00e1 foi adicionado.\" when a\n"
      "peer of that host is listed already: nothing is stored, but the addresses given are\n"
      "put in the set. {\"error\": TEXT} for a missing oid, an oid that is no whole number or\n"
      "a port that is no port: nothing is stored.",
      "'{\"oid\": \"11\", \"name\": \"peer-a\", \"ips\": [\"203.0.113.21\"], \"host\": \"peer-a.example\", "
      "\"port\": \"8443\"}'"},
     [](const Call& c) { return peers(c)->add_peer_method(peer_argument(c)); },
     [](const Call& c) { peer_argument(c); }},
    {"peers delete", true, {kJsonArgument},
     {"Deletes a peer: its addresses leave the peer set, its record the list.",
      "JSON  a record naming the peer's \"token\"",
      "null (also when no peer has that token: nothing changes); {\"error\": TEXT} when the\n"
      "list cannot be read or written. An address that another peer lists stays in the set,\n"
      "and the port rule stays.",
      "'{\"token\": \"k3Xq9ZbT2mLw8RvN4sYc7HdJ1fGp6AeU0oKiQzVx\"}'"},
     [](const Call& c) { return peers(c)->delete_peer(deletion_argument(c), utils::LoadEdgesAndPeers::create(c.mode)); },
     [](const Call& c) { deletion_argument(c); }},
    {"peers central", true, {kJsonArgument},
     {"Replaces the set central-peers by these addresses (distribution).",
      "JSON  an array of IPv4 addresses or networks",
      "{\"status\": \"success\", \"added\": N}; {\"status\": \"partial\", \"errors\": [TEXT, ...]} when\n"
      "some were not added (the others are in the set); {\"status\": \"skipped\", \"reason\":\n"
      "\"lista vazia\"} for an empty array (the set is left as it is). Refused with 422 on a\n"
      "node that is not a distribution node.",
      "'[\"203.0.113.7\", \"203.0.113.8\"]'"},
     central, [](const Call& c) { addresses(c.json(0)); }},
});

}  // namespace
}  // namespace vorn::host
