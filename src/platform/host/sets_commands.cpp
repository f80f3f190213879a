// vorn-host: ipset sets, through the rule-set controller of the node's mode.
#include "platform/host/host.hpp"
#include "platform/pelmary.hpp"
#include "platform/rules_controllers.hpp"
#include "vorn/controllers/pallow.hpp"
#include "vorn/models/ulvendor.hpp"

namespace vorn::host {
namespace {

using controllers::RulesController;
using controllers::SetRulesController;

const Commands registered({
    {"sets create", true, {kJsonArgument},
     {"Creates an ipset set through the node's rule-set controller.",
      "JSON  \"name\" (the set's name) and \"typevar\" (its type, such as \"hash:net\")",
      "\"success\" (also when a set of that name and type exists); {\"error\": TEXT} when ipset\n"
      "refused it.",
      "'{\"name\": \"operators\", \"typevar\": \"hash:net\"}'"},
     [](const Call& c) { return RulesController::create(c.mode)->createSet(models::CreateSet::from(c.json(0))); },
     [](const Call& c) { SetRulesController::check(models::CreateSet::from(c.json(0))); }},
    {"sets append", true, {kJsonArgument},
     {"Adds a member to an ipset set through the node's rule-set controller.",
      "JSON  \"name\" (the set's name) and \"ip\" (the member)",
      "\"success\" (also when it is a member already); {\"error\": TEXT} when ipset refused it\n"
      "(no such set, a member the set cannot hold).",
      "'{\"name\": \"operators\", \"ip\": \"198.51.100.99\"}'"},
     [](const Call& c) { return RulesController::create(c.mode)->appendSet(models::AppendSet::from(c.json(0))); },
     [](const Call& c) { SetRulesController::check(models::AppendSet::from(c.json(0))); }},
});

}  // namespace
}  // namespace vorn::host
