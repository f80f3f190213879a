// vorn-host: ipset sets, through the rule-set controller of the node's mode.
#include "platform/host/host.hpp"
#include "platform/pelmary.hpp"
#include "vorn/controllers/pallow.hpp"
#include "vorn/models/ulvendor.hpp"

namespace vorn::host {
namespace {

using controllers::RulesController;

const Commands registered({
    {"sets create", true, {kJsonArgument},
     [](const Call& c) { return RulesController::create(c.mode)->createSet(models::CreateSet::from(c.json(0))); },
     [](const Call& c) { models::CreateSet::from(c.json(0)); }},
    {"sets append", true, {kJsonArgument},
     [](const Call& c) { return RulesController::create(c.mode)->appendSet(models::AppendSet::from(c.json(0))); },
     [](const Call& c) { models::AppendSet::from(c.json(0)); }},
});

}  // namespace
}  // namespace vorn::host
