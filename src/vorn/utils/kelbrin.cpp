#include "vorn/utils/kelbrin.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/controllers/fenwold_port_rule.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/controllers/yorvast.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_peer_list.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::utils {

namespace {

constexpr std::string_view kFailedRequest =
    "Não foi possível solicitar as edges para a origin, instale a versao mais recente do "
    "vorn-net-firewall na origin para resolver o problema.";

log::Logger& logger() { return log::Logger::get("vorn.utils.kelbrin"); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(separator) : "") + items[i];
  return out;
}

// How a failed record is named: its kind, its place in the list and, when
// the entry gives them as texts, its name and host.
std::string record_label(std::string_view kind, std::size_t index, const Json& entry) {
  std::string label = std::string(kind) + " " + std::to_string(index + 1);
  std::vector<std::string> parts;
  const EdgeEntry fields(entry);
  for (const std::string* text : {fields.name_text(), fields.host_text()})
    if (text) parts.push_back(printable(*text));
  if (!parts.empty()) label += " (" + joined(parts, ", ") + ")";
  return label;
}

// The entries of a parsed list file; a file that is not an array has none
// that could be read, which fails the whole list before its set is touched.
const Json& entries_of(const Json& list, const std::string& path) {
  if (!list.is_array()) throw ValidationError(path, "the list is not a JSON array");
  return list;
}

// Builds one record per entry, in order, keeping the entries that fail.
template <class R>
std::vector<std::pair<std::size_t, R>> build_records(const Json& entries, std::string_view kind,
                                                     std::vector<std::string>& failures) {
  std::vector<std::pair<std::size_t, R>> records;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      records.emplace_back(i, R::from(entries[i]));
    } catch (const std::exception& e) {
      failures.push_back(record_label(kind, i, entries[i]) + ": " + printable(e.what()));
    }
  }
  return records;
}

}  // namespace

ReapplyFailed::ReapplyFailed(std::vector<std::string> failures)
    : Error("Re-application failed for " + std::to_string(failures.size()) +
            (failures.size() == 1 ? " record: " : " records: ") + joined(failures, "; ")),
      failures_(std::move(failures)) {}

bool is_domain_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (labels < 2) return false;
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

std::chrono::milliseconds LoadEdgesAndPeers::request_timeout{std::chrono::seconds(10)};

std::shared_ptr<LoadEdgesAndPeers> LoadEdgesAndPeers::create(ModeValue mode) {
  return std::make_shared<LoadEdgesAndPeers>(Key{}, std::move(mode));
}

LoadEdgesAndPeers::LoadEdgesAndPeers(Key, ModeValue mode) : mode(std::move(mode)) {}

std::string LoadEdgesAndPeers::get_edge_file_path() const { return EdgeList(mode).path(); }

std::string LoadEdgesAndPeers::get_peers_file_path() const { return PeerList::of_mode(mode).path(); }

std::optional<Json> LoadEdgesAndPeers::get_edges_method() const { return EdgeList(mode).read_lenient(); }

std::optional<Json> LoadEdgesAndPeers::get_peers_method() const { return PeerList::of_mode(mode).read_lenient(); }

void LoadEdgesAndPeers::kelbrin(const ModeValue& m) {
  const auto* pair = std::get_if<ModePair>(&m);
  if (!pair) throw Error("kelbrin needs the node's mode pair, not the plain mode name '" +
                         printable(mode_name(m)) + "'");
  // The whole re-application is one change of the node: an edge or a peer
  // that a request deletes meanwhile waits for it, so no address that the
  // lists no longer hold comes back.
  auto lock = lock_changes();
  Utils::load_vod(pair->mode);
  if (pair->mode == "edge") return;
  // A failed record does not keep the other list from being applied.
  std::vector<std::string> failures;
  try {
    clear_and_add_edges();
  } catch (const ReapplyFailed& e) {
    failures = e.failures();
  }
  try {
    clear_and_add_peers();
  } catch (const ReapplyFailed& e) {
    failures.insert(failures.end(), e.failures().begin(), e.failures().end());
  }
  if (!failures.empty()) throw ReapplyFailed(std::move(failures));
}

void LoadEdgesAndPeers::clear_and_add_edges() {
  const EdgeList edges_file(mode);
  const std::string path = edges_file.path();
  // One change of the node from the list's read to the last address put
  // back.
  auto lock = lock_changes();
  // Read and build everything first: a list that cannot be read leaves the
  // set as it was.
  const auto list = get_edges_method();
  std::vector<std::string> failures;
  std::vector<std::pair<std::size_t, models::AddEdge>> records;
  if (list) records = build_records<models::AddEdge>(entries_of(*list, path), "edge", failures);

  Utils::clear_rules_for_block("edges");
  if (list) {
    controllers::EdgesController edges(mode, shared_from_this());
    for (const auto& [index, record] : records) {
      try {
        edges.add_edges_rules(record);
      } catch (const std::exception& e) {
        failures.push_back(record_label("edge", index, (*list)[index]) + ": " + printable(e.what()));
      }
    }
  }
  if (!failures.empty()) throw ReapplyFailed(std::move(failures));
}

void LoadEdgesAndPeers::clear_and_add_peers() {
  // A substring test: a name holding "distribution" picks origin-peers; other mode tests match whole names.
  const std::string block = mode_name(mode).find("distribution") != std::string::npos ? "origin-peers" : "peers";
  const PeerList peers_file = PeerList::of_mode(mode);
  const std::string path = peers_file.path();
  // One change of the node from the read to the last registration, as for
  // the edges: a peer deleted meanwhile is deleted after the refill, never
  // registered again from the copy read before.
  auto lock = lock_changes();
  const auto list = get_peers_method();
  std::vector<std::string> failures;
  std::vector<std::pair<std::size_t, models::AddPeer>> records;
  if (list) records = build_records<models::AddPeer>(entries_of(*list, path), "peer", failures);

  Utils::clear_rules_for_block(block);
  if (list) {
    auto peers = controllers::PeersController::create(mode, shared_from_this());
    for (const auto& [index, record] : records) {
      try {
        peers->add_peer_method(record);
      } catch (const std::exception& e) {
        failures.push_back(record_label("peer", index, (*list)[index]) + ": " + printable(e.what()));
      }
    }
  }
  if (!failures.empty()) throw ReapplyFailed(std::move(failures));
}

std::optional<std::string> LoadEdgesAndPeers::origin_refusal(const std::string& originIp) {
  if (originIp.empty()) return std::string("the origin address is empty");
  if (originIp.front() == '-') return "the origin address '" + printable(originIp) + "' begins with a hyphen";
  for (char c : originIp) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("/@:?#").find(c) != std::string_view::npos)
      return "the origin address '" + printable(originIp) +
             "' holds a character that would change the URL (/ @ : ? #, a blank or a control character)";
  }
  return std::nullopt;
}

std::optional<std::string> LoadEdgesAndPeers::edges_url(const std::string& originIp) {
  if (origin_refusal(originIp)) return std::nullopt;
  return "http://" + originIp + ":9099/get-edges";
}

std::function<void(std::string_view)> LoadEdgesAndPeers::between_steps;

namespace {

// The origin's answer, read so that one entry holding a number beyond the
// range of a double (1e400, or an integer of hundreds of digits) is only
// that entry lost, not the whole answer.
struct OriginAnswer {
  Json entries;
  std::set<std::size_t> overflowing;  // indexes of such entries
};

bool json_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

bool overflows(std::string_view token) {
  if (!json_number(token)) return false;
  const std::string text(token);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

OriginAnswer read_answer(const std::string& body) {
  // Every such number outside the texts becomes 0, and the top-level entry
  // that held it is noted; the rest of the text is parsed as it came.
  OriginAnswer answer;
  std::string text;
  text.reserve(body.size());
  bool in_string = false;
  std::size_t depth = 0, entry = 0;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (in_string) {
      text += c;
      if (c == '\\' && i + 1 < body.size()) text += body[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < body.size() && std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) ++end;
      const std::string_view token(body.data() + i, end - i);
      if (overflows(token)) {
        text += '0';
        if (depth >= 1) answer.overflowing.insert(entry);
      } else {
        text.append(token);
      }
      i = end;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    else if (c == ',' && depth == 1) ++entry;
    text += c;
    ++i;
  }
  answer.entries = parse_json(text, "the origin's edge list");
  return answer;
}

// The name of an origin entry as its lines show it.
std::string entry_name(const Json& entry) {
  const std::string* name = EdgeEntry(entry).name_text();
  return name ? printable(*name) : std::string("None");
}

}  // namespace

void LoadEdgesAndPeers::step_done(std::string_view step, const StopEvent* stop) {
  if (between_steps) between_steps(step);
  if (stop && stop->is_set()) throw Stopped();
}

bool LoadEdgesAndPeers::edges_pass(const std::string& originIp, const StopEvent* stop) {
  // The whole answer is checked before anything local changes: anything but
  // an array of objects counts as a failed request.
  std::optional<OriginAnswer> answer;
  try {
    if (auto why = origin_refusal(originIp)) throw Error(*why);
    http::Request request{*edges_url(originIp), {"Content-type: application/json"}, request_timeout};
    request.stop = stop;
    OriginAnswer read = read_answer(http::get(request));
    if (!is_array_of_objects(read.entries)) throw Error("the origin's edge list is not an array of objects");
    answer = std::move(read);
  } catch (const Error& e) {
    if (stop && stop->is_set()) return false;
    logger().warning("Edge list request failed: " + printable(e.what()));
  }
  if (!answer) {
    say_error(kFailedRequest);
    return false;
  }

  controllers::EdgesController edges(mode, shared_from_this());
  // Every entry goes through the checks that its addition makes, with the
  // entries taken before it as the stored pairs; those that would be
  // refused are left out, each with a line.
  std::vector<models::AddEdge> records;
  std::vector<int> ports;
  std::set<std::pair<Json, Json>> pairs;
  for (std::size_t i = 0; i < answer->entries.size(); ++i) {
    const Json& entry = answer->entries[i];
    std::string reason;
    if (answer->overflowing.count(i)) {
      reason = "it holds a number too large to be stored";
    } else {
      try {
        models::AddEdge edge = models::AddEdge::from(entry);
        const int port = edges.check_addition(edge, false, [&](const Json& name, const Json& host) {
          return pairs.count(std::make_pair(name, host)) != 0;
        });
        pairs.insert(std::make_pair(edge.name ? Json(*edge.name) : Json(nullptr), Json(*edge.host)));
        records.push_back(std::move(edge));
        ports.push_back(port);
      } catch (const HttpError& e) {
        reason = printable(e.detail());
      } catch (const Error& e) {
        reason = printable(e.what());
      }
    }
    if (!reason.empty()) say_warning("edge " + entry_name(entry) + " ignorada: " + reason);
  }
  // The request took its time and changed nothing. From here the pass is
  // one change of the node, and reads again what it replaces. The documents
  // are read as the change reads them: one that could not be changed fails
  // the pass before anything moves. The edge list is replaced whole, so one
  // whose content is no list of records (empty, cut short, not an array)
  // holds no edge here, or only the records it does hold, and is replaced
  // like any other; only a file that cannot be read at all fails the pass.
  auto lock = lock_changes();
  edges.check_documents();
  std::string unreadable;
  const Json old = edges.edge_repository.read_for_replacement(&unreadable);
  step_done("checked", stop);

  // The new list replaces the old in one write; the set, the rules and the
  // documents follow, one step at a time.
  if (!unreadable.empty())
    logger().warning("Local edge list unreadable, replaced by the origin's list: " + printable(unreadable));
  Json leaving = Json::array();
  {
    Json next = Json::array();
    std::set<Json> hosts;
    for (std::size_t i = 0; i < records.size(); ++i) {
      Json record = records[i].dict();
      record["id"] = controllers::EdgeRepository::unused_id(next);
      record["port"] = ports[i];
      hosts.insert(Json(*records[i].host));
      next.push_back(std::move(record));
    }
    for (const Json& record : old) {
      const std::string* host = EdgeEntry(record).host_text();
      const bool leaves = host && !hosts.count(Json(*host));
      leaving.push_back(leaves ? Json(*host) : Json(nullptr));
    }
    // The documents first: after a kill before the list is written, the
    // next pass finds the same old list and finishes.
    for (const Json& host : leaving)
      if (host.is_string()) edges.forget_in_documents(host.get<std::string>());
    edges.edge_repository.replace_all(next);
  }
  step_done("replaced", stop);

  for (const Json& host : leaving) {
    if (host.is_string() && !edges.edge_repository.find_by_host(host)) edges.ipset_delete_edges(host.get<std::string>());
    ignore_failure(edges.vesmark->save());
    step_done("deleted", stop);
  }
  {
    // The set holds exactly the listed addresses again.
    Utils::clear_rules_for_block("edges");
    RunOptions quiet;
    quiet.out = Stream::discard;
    quiet.err = Stream::discard;
    bool created = false;
    for (const Json& record : edges.edge_repository.all()) {
      const std::string* host = EdgeEntry(record).host_text();
      if (!host || !Utils::is_valid_ipv4(*host)) continue;
      if (!created) filter::create_net_set("edges").run();
      created = true;
      filter::add_member("edges", *host, filter::IfUnchanged::succeed).run(quiet);
    }
  }
  step_done("refilled", stop);
  for (std::size_t i = 0; i < records.size(); ++i) {
    controllers::open_port_for_set(*edges.vesmark, "edges", ports[i]);
    ignore_failure(edges.vesmark->save());
    say("edge " + none_or_printable(records[i].name) + " atualizada");
    step_done("added", stop);
  }
  Utils::add_edge_rules(mode);
  say("Todas as edges foram atualizadas");
  return true;
}

void LoadEdgesAndPeers::get_edges_routine(const std::string& originIp, StopEvent& stop) {
  while (!stop.is_set()) {
    // A failed pass is reported and followed by the pause like any other:
    // nothing that an origin answers or a local file holds ends the
    // follower.
    try {
      edges_pass(originIp, &stop);
    } catch (const Stopped&) {
      break;
    } catch (const RunStopped&) {
      // The tool runs of the process were stopped: the pass ended in a run,
      // as a kill would have ended it.
      break;
    } catch (const std::exception& e) {
      logger().error("Edge list pass failed: " + printable(e.what()));
    } catch (...) {
      logger().error("Edge list pass failed: " + printable(describe(std::current_exception())));
    }
    if (stop.wait(kPause)) break;
  }
}

}  // namespace vorn::utils
