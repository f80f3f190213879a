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

// The checks are static, so a bad name, type or address is refused before the mode is read and
// without a controller. createSet and appendSet repeat them, which covers callers that do not come
// through this table.
const Commands registered({
    {"sets create", true, {kJsonArgument},
     [](const Call& c) { return RulesController::create(c.mode)->createSet(models::CreateSet::from(c.json(0))); },
     [](const Call& c) { SetRulesController::check(models::CreateSet::from(c.json(0))); }},
    {"sets append", true, {kJsonArgument},
     [](const Call& c) { return RulesController::create(c.mode)->appendSet(models::AppendSet::from(c.json(0))); },
     [](const Call& c) { SetRulesController::check(models::AppendSet::from(c.json(0))); }},
});

}  // namespace
}  // namespace vorn::host
