// vorn-host: the edge requests and the edge doctor's batch.
#include <string>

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

// The help line of an ID argument, its text starting at `column` as the
// other arguments' texts of the same command do. An id is matched as the
// record holds it, whatever it is.
std::string id_argument(std::size_t column) {
  const std::string indent(column, ' ');
  return "ID" + indent.substr(2) + "the edge's id, as its record holds it: any text, not only the eight\n" + indent +
         "hexadecimal digits of the ids this node gives";
}

const Commands registered({
    {"edges list", true, {},
     {"The engine's edge list of the node's mode.", "",
      "[EDGE, ...]: every record (\"id\", \"group\", \"description\", \"label\", \"host\", \"port\",\n"
      "\"name\"); [] after \"Error loading JSON file: ...\" when the file is missing or does\n"
      "not parse.",
      ""},
     [](const Call& c) { return edges(c).get_edges(); }},
    {"edges one", true, {"NAME"},
     {"The edges of that name.", "NAME  the edge's name",
      "[EDGE, ...]; {\"status\": 404, \"detail\": \"Edge not found\"} when none has it.",
      "sp01"},
     [](const Call& c) { return edges(c).one_edge(c.argument(0)); }},
    {"edges get", true, {"ID"},
     {"The edge with that id.", id_argument(4),
      "EDGE; {\"status\": 404, \"detail\": \"Edge not found\"} when none has it.",
      "98c3fb15"},
     [](const Call& c) { return edges(c).find_edge_by_id(c.argument(0)); }},
    {"edges add", true, {"JSON"},
     {"Adds an edge: listed with a new id, in the set edges, port and route open.",
      "JSON  an edge record: \"host\" (an IPv4 address), \"port\" (1 to 65535), \"name\" (the\n"
      "      route /edge/NAME/ of its doctor page), \"group\", \"description\", \"label\"",
      "null: the record listed with a new \"id\", the host in the set edges and in the \"edges\"\n"
      "group of the mode's document, the port opened to the set, the nginx snippets written\n"
      "and nginx reloaded, the rules saved. {\"status\": 422, \"detail\": TEXT} for a host that\n"
      "is not IPv4, a port that is no port, a name that cannot go into a route, or a name\n"
      "and host that are listed already: nothing is stored.",
      "'{\"host\": \"198.51.100.21\", \"port\": \"8080\", \"name\": \"sp01\", \"label\": \"Sao Paulo\"}'"},
     [](const Call& c) {
       edges(c).add_edge_method(edge_argument(c, 0));
       return Json(nullptr);
     },
     [](const Call& c) { edge_argument(c, 0); }},
    {"edges update", true, {"ID", "JSON"},
     {"Replaces an edge by a new record, which gets a new id.",
      id_argument(6) + "\n"
                       "JSON  the new edge record, as for edges add",
      "null: the old address, route and record replaced by the new ones. The edge gets a\n"
      "new \"id\": find it with edges list or edges one NAME. 404 for an unknown id; 422 as\n"
      "for edges add, with nothing changed.",
      "98c3fb15 '{\"host\": \"198.51.100.22\", \"port\": \"8080\", \"name\": \"sp01\"}'"},
     [](const Call& c) {
       edges(c).update(c.argument(0), edge_argument(c, 1));
       return Json(nullptr);
     },
     [](const Call& c) { edge_argument(c, 1); }},
    {"edges delete", true, {"ID"},
     {"Deletes an edge: record, route, and address unless another edge has it.",
      id_argument(4),
      "null; {\"status\": 404, \"detail\": \"Edge not found\"} for an unknown id. The port rule\n"
      "stays.",
      "98c3fb15"},
     [](const Call& c) {
       edges(c).delete_edge(c.argument(0));
       return Json(nullptr);
     }},
    {"doctor rebuild", true, {},
     {"Writes every listed edge's nginx route again, with one reload.", "",
      "null; a configuration that nginx refuses is logged on standard error\n"
      "(\"ERROR:[Doctor-Monitor]: ...\").",
      ""},
     [](const Call& c) {
       tools::EdgeDoctor(c.mode).update_doctor_location();
       return Json(nullptr);
     }},
});

}  // namespace
}  // namespace vorn::host
