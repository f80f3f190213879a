#include "vorn/utils/kelbrin.hpp"

#include <set>
#include <utility>

#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/controllers/yorvast.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/utils/ports.hpp"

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

// The text of an optional field as the messages write it: None when absent.
std::string shown(const std::optional<std::string>& value) { return value ? printable(*value) : "None"; }

// How a failed record is named: its kind, its place in the list and, when
// the entry gives them as texts, its name and host.
std::string record_label(std::string_view kind, std::size_t index, const Json& entry) {
  std::string label = std::string(kind) + " " + std::to_string(index + 1);
  std::vector<std::string> parts;
  for (const char* key : {"name", "host"}) {
    if (entry.is_object() && entry.contains(key) && entry[key].is_string())
      parts.push_back(printable(entry[key].get<std::string>()));
  }
  if (!parts.empty()) label += " (" + joined(parts, ", ") + ")";
  return label;
}

std::optional<Json> read_list(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  const std::string text = read_utf8_file(path);
  if (text.empty()) return std::nullopt;
  Json parsed = parse_json(text, path);
  if (parsed.is_null()) return std::nullopt;
  return parsed;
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

bool is_array_of_objects(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value)
    if (!element.is_object()) return false;
  return true;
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

std::string LoadEdgesAndPeers::get_edge_file_path() const {
  return mode_name(mode) == "vod" ? Utils::edgesvod : Utils::edges;
}

std::string LoadEdgesAndPeers::get_peers_file_path() const {
  return mode_name(mode) == "vod" ? Utils::peersvod : Utils::peers;
}

std::optional<Json> LoadEdgesAndPeers::get_edges_method() const { return read_list(get_edge_file_path()); }

std::optional<Json> LoadEdgesAndPeers::get_peers_method() const { return read_list(get_peers_file_path()); }

void LoadEdgesAndPeers::kelbrin(const ModeValue& m) {
  const auto* pair = std::get_if<ModePair>(&m);
  if (!pair) throw Error("kelbrin needs the node's mode pair, not the plain mode name '" +
                         printable(mode_name(m)) + "'");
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
  const std::string path = get_edge_file_path();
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
  const std::string block = mode_name(mode).find("distribution") != std::string::npos ? "origin-peers" : "peers";
  const std::string path = get_peers_file_path();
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

std::optional<std::string> LoadEdgesAndPeers::edges_url(const std::string& originIp) {
  if (!Utils::is_valid_ipv4(originIp) && !is_domain_name(originIp)) return std::nullopt;
  return "http://" + originIp + ":9099/get-edges";
}

bool LoadEdgesAndPeers::edges_pass(const std::string& originIp) {
  // The whole answer is checked before anything local changes: anything but
  // an array of objects counts as a failed request.
  std::optional<Json> answer;
  try {
    const auto url = edges_url(originIp);
    if (!url) throw Error("the origin address '" + originIp + "' is neither an IPv4 address nor a host name");
    Json parsed = parse_json(http::get({*url, {"Content-type: application/json"}, request_timeout}),
                             "the origin's edge list");
    if (!is_array_of_objects(parsed)) throw Error("the origin's edge list is not an array of objects");
    answer = std::move(parsed);
  } catch (const Error& e) {
    logger().warning("Edge list request failed: " + printable(e.what()));
  }
  if (!answer) {
    say(kFailedRequest);
    return false;
  }

  // Entries that could not be stored are left out, each with a line.
  std::vector<models::AddEdge> records;
  std::set<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs;
  for (std::size_t i = 0; i < answer->size(); ++i) {
    const Json& entry = (*answer)[i];
    std::string reason;
    models::AddEdge edge;
    try {
      edge = models::AddEdge::from(entry);
    } catch (const std::exception& e) {
      reason = printable(e.what());
    }
    if (reason.empty() && !Utils::is_valid_ipv4(edge.host.value_or("")))
      reason = "host " + shown(edge.host) + " is not an IPv4 address";
    else if (reason.empty() && !read_port(edge.port.value_or("")))
      reason = "port " + shown(edge.port) + " is not a TCP port";
    else if (reason.empty() && !pairs.insert({edge.name, edge.host}).second)
      reason = "name and host repeat an earlier entry";
    if (!reason.empty()) {
      const bool named = entry.contains("name") && entry["name"].is_string();
      say("edge " + (named ? printable(entry["name"].get<std::string>()) : std::string("None")) +
          " ignorada: " + reason);
      continue;
    }
    records.push_back(std::move(edge));
  }

  // The replacement holds the filter lock, so that edge requests, which
  // change the filter too, do not interleave with it.
  auto filter = lock_filter();
  controllers::EdgesController edges(mode, shared_from_this());
  for (const auto& local : edges.get_edges()) {
    if (!local.is_object() || !local.contains("id") || !local["id"].is_string()) continue;
    try {
      edges.delete_edge(local["id"].get<std::string>(), false);
    } catch (const HttpError& e) {
      // Gone already (deleted meanwhile): nothing left to do for it.
      if (e.status() != 404) throw;
    }
  }
  Utils::clear_rules_for_block("edges");
  for (const auto& record : records) {
    edges.add_edge_method(record, false);
    say("edge " + shown(record.name) + " atualizada");
  }
  say("Todas as edges foram atualizadas");
  return true;
}

void LoadEdgesAndPeers::get_edges_routine(const std::string& originIp, StopEvent& stop) {
  while (!stop.is_set()) {
    edges_pass(originIp);
    if (stop.wait(kPause)) break;
  }
}

}  // namespace vorn::utils
