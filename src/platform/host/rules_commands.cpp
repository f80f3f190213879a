// vorn-host: the node's rules, and the utilities that the host calls directly.
#include "platform/host/host.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/models/sarnwick.hpp"

namespace vorn::host {
namespace {

using controllers::BaseController;
using utils::Utils;

Json of(const std::optional<controllers::RuleRow>& row) {
  if (!row) return nullptr;
  return row->dict();
}

BaseController rules(const Call& call) { return BaseController(call.mode, nullptr); }

const Commands registered({
    {"mode", true, {}, [](const Call& c) { return Json::array({c.mode.mode, c.mode.origin}); }},
    {"firewall-status", false, {}, [](const Call&) { return Json(Utils::check_firewall_status()); }},
    {"new-client", false, {}, [](const Call&) { return Json(Utils::check_new_client()); }},
    {"add-edges-json", false, {}, [](const Call&) { Utils::addEdgesJson(); return Json(nullptr); }},
    {"rules load", true, {}, [](const Call& c) { return host::of(rules(c).load()); }},
    {"rules reset", true, {}, [](const Call& c) { rules(c).reset(); return Json(nullptr); }},
    {"rules clear", true, {}, [](const Call& c) { return Json(rules(c).clear()); }},
    {"rules add", true, {kJsonArgument},
     [](const Call& c) { return Json(rules(c).add(models::Iptables::from(c.json(0)))); },
     [](const Call& c) { models::Iptables::from(c.json(0)); }},
    {"rules save", true, {}, [](const Call& c) { return host::of(rules(c).save()); }},
    {"rules tables", true, {}, [](const Call& c) {
       Json rows = Json::array();
       for (const auto& row : rules(c).getTables()) rows.push_back(row.dict());
       return rows;
     }},
    {"rules one", true, {"NUM"}, [](const Call& c) { return of(rules(c).one(c.argument())); }},
});

}  // namespace
}  // namespace vorn::host
