// vorn-host: the edge requests and the edge doctor's batch.
#include "platform/host/host.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/tools/lumbrath.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace vorn::host {
namespace {

using controllers::EdgesController;

// The host hands its loader for the node's mode to every controller.
EdgesController edges(const Call& call) {
  return EdgesController(call.mode, utils::LoadEdgesAndPeers::create(call.mode));
}

// Runs twice for one request: in the check, where only its exceptions matter, and again in the
// operation, as Call keeps the parsed JSON but not the record. Index i counts after the command
// words, so "edges update ID JSON" has its record at 1.
models::AddEdge edge_argument(const Call& call, std::size_t i) { return models::AddEdge::from(call.json(i)); }

// Constructing this static object adds the rows to the shared table, before main looks up a
// command. An argument name must equal kJsonArgument exactly, or it is left unparsed and json(i)
// throws std::logic_error.
const Commands registered({
    {"edges list", true, {}, [](const Call& c) { return edges(c).get_edges(); }},
    {"edges one", true, {"NAME"}, [](const Call& c) { return edges(c).one_edge(c.argument(0)); }},
    {"edges get", true, {"ID"}, [](const Call& c) { return edges(c).find_edge_by_id(c.argument(0)); }},
    {"edges add", true, {"JSON"},
     [](const Call& c) {
       edges(c).add_edge_method(edge_argument(c, 0));
       return Json(nullptr);
     },
     [](const Call& c) { edge_argument(c, 0); }},
    {"edges update", true, {"ID", "JSON"},
     [](const Call& c) {
       // The ID is taken as plain text; only argument 1 was parsed.
       edges(c).update(c.argument(0), edge_argument(c, 1));
       return Json(nullptr);
     },
     [](const Call& c) { edge_argument(c, 1); }},
    {"edges delete", true, {"ID"}, [](const Call& c) {
       edges(c).delete_edge(c.argument(0));
       return Json(nullptr);
     }},
    {"doctor rebuild", true, {}, [](const Call& c) {
       tools::EdgeDoctor(c.mode).update_doctor_location();
       return Json(nullptr);
     }},
});

}  // namespace
}  // namespace vorn::host
