// vorn-host: the node brought back at boot, before the network, from what
// `rules save` and the engine's lists keep.
//
//   boot   the saved sets, the mode's load, the re-application of the
//          engine's lists, and the edges' port rules
//
// Each step is an operation the node has already (a set restore, `rules load`
// or the distribution reset, `reapply`, the port rule that `edges add` opens);
// boot only puts them in order under one hold of the change lock, so no other
// change of the node comes between them. A failed step does not keep the
// later ones from running: each of them brings back what it can on its own,
// and a node left without its sets or lists at boot is worse off than one
// with part of them. The answer names every failure.
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/fenwold_port_rule.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_ports.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace vorn::host {
namespace {

using controllers::BaseController;
using controllers::CommonController;
using utils::LoadEdgesAndPeers;
using utils::Utils;

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) text += (i ? "; " : "") + texts[i];
  return text;
}

// The failures of the steps, each in the words its own command answers with.
class Steps {
 public:
  // Runs one step; a failure it returns or raises is kept and the next step
  // runs. What is not a failure of this system (a fault in the program)
  // goes on to the host.
  void run(const std::function<std::optional<Failure>()>& step) {
    try {
      if (std::optional<Failure> failure = step()) failures_.push_back(failure->text());
    } catch (const HttpError& e) {
      // Boot takes no request: a refusal met on the way is a failure here.
      failures_.push_back(e.detail());
    } catch (const Error& e) {
      failures_.push_back(e.what());
    }
  }
  // null when every step did its work; else {"error": TEXT}, the texts of
  // the failed steps in their order.
  Json answer() const {
    if (failures_.empty()) return nullptr;
    return Json{{"error", joined(failures_)}};
  }

 private:
  std::vector<std::string> failures_;
};

// The sets and members that the last save wrote, where it wrote any: the
// sets that only a request made (`sets create`) come back from here alone.
std::optional<Failure> restore_saved_sets() {
  const std::string& path = Utils::ipsetsets;
  if (!exists(path) || Utils::checkIsBlankFile(path)) return std::nullopt;
  filter::restore_sets(path).run_checked();
  return std::nullopt;
}

// The node's loader, which boot hands to the distribution reset: it
// re-applies the lists and keeps the failure of that re-application, which
// the reset only prints, so that boot can answer it.
class RecordingLoader : public controllers::EdgePeerLoader {
 public:
  explicit RecordingLoader(const Call& call) : loader_(LoadEdgesAndPeers::create(call.mode)) {}
  void kelbrin(const utils::ModeValue& mode) override {
    ran_ = true;
    try {
      loader_->kelbrin(mode);
    } catch (const std::exception&) {
      failure_ = Failure::current();
      throw;
    }
  }
  bool ran() const { return ran_; }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  std::shared_ptr<LoadEdgesAndPeers> loader_;
  bool ran_ = false;
  std::optional<Failure> failure_;
};

// The mode's load, then the re-application of the engine's lists (what
// `reapply` does). On a distribution node the load is the distribution
// reset, which re-applies the lists itself: that re-application is the
// step's, and it runs on its own only when the reset ended before it. On any
// other node the load is the rule template with the VOD and origin addresses
// and the user rules (what `rules load` does).
void load_and_reapply(const Call& call, Steps& steps) {
  auto loader = std::make_shared<RecordingLoader>(call);
  std::unique_ptr<BaseController> rules = CommonController::create(call.mode, loader);
  if (dynamic_cast<controllers::distribution::DistributionController*>(rules.get())) {
    steps.run([&] {
      rules->reset();
      return std::optional<Failure>();
    });
    if (loader->ran()) {
      steps.run([&] { return loader->failure(); });
      return;
    }
  } else {
    steps.run([&] { return rules->load(); });
  }
  steps.run([&] {
    loader->kelbrin(call.mode);
    return std::optional<Failure>();
  });
}

// Each listed edge's port opened to the set "edges" as an edge addition
// opens it, once per port and only where no rule does yet; then every port
// is looked for again, so that a rule iptables refused is a failure. The
// peers' port rules need no such step: their re-application opens them.
// A record that cannot be built is left to the re-application, which names
// it; a host that is not IPv4 is none an addition would have taken.
std::optional<Failure> open_edge_ports(const Call& call) {
  const utils::EdgeList list(call.mode);
  const std::optional<Json> records = list.read_lenient();
  if (!records) return std::nullopt;
  if (!records->is_array()) throw Error("Edge list " + list.path() + " is not an array of edge records");
  std::vector<int> ports;
  std::set<int> seen;
  std::vector<std::string> refused;
  for (std::size_t i = 0; i < records->size(); ++i) {
    std::optional<models::AddEdge> edge;
    try {
      edge = models::AddEdge::from((*records)[i]);
    } catch (const Error&) {
      continue;
    }
    if (!edge->host || !Utils::is_valid_ipv4(*edge->host)) continue;
    const std::optional<int> port = edge->port ? utils::read_port(*edge->port) : std::nullopt;
    if (!port) {
      refused.push_back("edge " + std::to_string(i + 1) + " of " + list.path() + ": the port " +
                        none_or_printable(edge->port) + " is not a port (a whole number from 1 to 65535)");
      continue;
    }
    if (seen.insert(*port).second) ports.push_back(*port);
  }
  std::unique_ptr<BaseController> rules = CommonController::create(call.mode, nullptr);
  for (int port : ports) controllers::open_port_for_set(*rules, "edges", port);
  if (!ports.empty()) {
    const std::vector<controllers::RuleRow> rows = rules->getTables();
    for (int port : ports) {
      if (!controllers::port_rule_exists(rows, "edges", port))
        refused.push_back("the rule that opens port " + std::to_string(port) + " to the set edges was not added");
    }
  }
  if (refused.empty()) return std::nullopt;
  throw Error(joined(refused));
}

Json boot(const Call& call) {
  // One change of the node for the whole boot: the steps' own holds are taken again
  // within it.
  auto lock = lock_changes();
  Steps steps;
  steps.run(restore_saved_sets);
  load_and_reapply(call, steps);
  steps.run([&] { return open_edge_ports(call); });
  return steps.answer();
}

const Commands registered({
    {"boot", true, {},
     {"Brings the node back after a restart: saved sets, rules, lists, edge ports.", "",
      "null when every step did its work; {\"error\": TEXT} when one failed, TEXT the failed\n"
      "steps' own error texts in their order (\"; \" between them); the other steps still run.\n"
      "The steps: the sets of /usr/local/etc/vorn/ipset.sets restored (ipset restore -exist),\n"
      "unless the file is missing or empty; the load of rules load (on a distribution node the\n"
      "distribution reset of rules reset); the re-application of reapply, which also opens\n"
      "the peers' ports; each listed edge's port opened to the set edges, as edges add opens\n"
      "it, where no rule does yet. The set central-peers is refilled by the client-address\n"
      "fetcher of serve, not here.",
      ""},
     boot},
});

}  // namespace
}  // namespace vorn::host
