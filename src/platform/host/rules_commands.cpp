// vorn-host: the node's rules, through the rules controller of its mode, and
// the utilities that the host calls directly.
#include "platform/host/host.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/regular/orvinde.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/models/sarnwick.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace vorn::host {
namespace {

using controllers::BaseController;
using controllers::CommonController;
using utils::Utils;

Json of(const std::optional<controllers::RuleRow>& row) {
  if (!row) return nullptr;
  return row->dict();
}

// The loader for the node's mode: the distribution reset re-applies the
// engine's edge and peer lists through it.
std::unique_ptr<BaseController> rules(const Call& call) {
  return CommonController::create(call.mode, utils::LoadEdgesAndPeers::create(call.mode));
}

// The rule lines of a restore: a JSON array of texts.
std::vector<std::string> rule_lines(const Json& value) { return texts(value, "rules"); }

Json restore(const Call& call) {
  std::vector<std::string> lines = rule_lines(call.json(0));
  std::unique_ptr<BaseController> controller = rules(call);
  if (auto* regular = dynamic_cast<controllers::regular::RegularController*>(controller.get()))
    return host::of(regular->load_iptables_rules(lines));
  if (auto* distribution = dynamic_cast<controllers::distribution::DistributionController*>(controller.get()))
    return host::of(distribution->load_iptables_rules(lines));
  throw HttpError(422, "rules restore is not served on a node in the mode '" + call.mode.mode +
                           "': its rules controller restores no rule lines");
}

const Commands registered({
    {"mode", true, {}, [](const Call& c) { return Json::array({c.mode.mode, c.mode.origin}); }},
    {"firewall-status", false, {}, [](const Call&) { return Json(Utils::check_firewall_status()); }},
    {"new-client", false, {}, [](const Call&) { return Json(Utils::check_new_client()); }},
    {"add-edges-json", false, {}, [](const Call&) { Utils::addEdgesJson(); return Json(nullptr); }},
    {"rules load", true, {}, [](const Call& c) { return host::of(rules(c)->load()); }},
    {"rules reset", true, {}, [](const Call& c) { rules(c)->reset(); return Json(nullptr); }},
    {"rules clear", true, {}, [](const Call& c) { return Json(rules(c)->clear()); }},
    {"rules add", true, {kJsonArgument},
     [](const Call& c) { return Json(rules(c)->add(models::Iptables::from(c.json(0)))); },
     [](const Call& c) { models::Iptables::from(c.json(0)); }},
    {"rules save", true, {}, [](const Call& c) { return host::of(rules(c)->save()); }},
    {"rules tables", true, {}, nullptr, nullptr,
     [](const Call& c) {
       std::unique_ptr<BaseController> controller = rules(c);
       // A distribution node lists in its own dialect, the others in the
       // base's; both are written out while iptables prints the listing.
       if (auto* distribution = dynamic_cast<controllers::distribution::DistributionController*>(controller.get()))
         return distribution->tables_one_line();
       return controllers::filter_table_one_line();
     }},
    {"rules one", true, {"NUM"}, [](const Call& c) { return of(rules(c)->one(c.argument())); }},
    {"rules restore", true, {kJsonArgument}, restore, [](const Call& c) { rule_lines(c.json(0)); }},
});

}  // namespace
}  // namespace vorn::host
