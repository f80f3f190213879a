// EdgesController: the edge requests, the "edges" set and the edge port
// rule; EdgeNginxManager: one edge's nginx snippets and the tested reload.
#include "vorn/controllers/corvath.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/controllers/fenwold_port_rule.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel_documents.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_ports.hpp"
#include "vorn/utils/brambel_snippets.hpp"

namespace vorn::controllers {

using utils::EdgeEntry;
using utils::EdgeList;
using utils::Utils;
namespace snippets = utils::snippets;

namespace {

// An array that takes each value once, in its first place, values counting
// as the same when they compare equal as JSON values (1 and 1.0, say). A
// text equals only the same text, so texts, nearly every value here, are
// found in a set of their own; any other value is compared with each
// earlier value that is not a text, as a search of the array would.
class DistinctValues {
 public:
  explicit DistinctValues(std::size_t expected) {
    values_.get_ref<Json::array_t&>().reserve(expected);
    texts_.reserve(expected);
  }

  void add(Json value) {
    if (value.is_string()) {
      if (!texts_.insert(value.get_ref<const std::string&>()).second) return;
    } else {
      for (std::size_t i : others_)
        if (values_[i] == value) return;
      others_.push_back(values_.size());
    }
    values_.push_back(std::move(value));
  }
  Json take() { return std::move(values_); }

 private:
  Json values_ = Json::array();
  std::unordered_set<std::string> texts_;
  std::vector<std::size_t> others_;  // where the values that are not texts are
};

// The set-configuration document as add_edges_rules last wrote it, for the
// next addition; taken only under the change lock, and only while the
// file still holds exactly the bytes written.
KeptDocument& written_document() {
  static KeptDocument kept;
  return kept;
}

Json value_of(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A stored name or host as the snippet writer takes it: a text as it is,
// null as absent, any other value as its JSON text.
std::optional<std::string> text_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return dump_one_line(value);
}

HttpError not_found() { return HttpError(404, "Edge not found"); }

// Values from files reach ipset only when they are IPv4 addresses or
// networks: anything else could be read as an option.
bool usable_member(const std::optional<std::string>& host) {
  if (host && utils::is_ipv4_member(*host)) return true;
  say_warning("Endereço IPv4 inválido ignorado: " + none_or_text(host));
  return false;
}

}  // namespace

// ---------------------------------------------------------------- requests

namespace {

// The document of the mode that Utils::add_edge_rules writes.
const std::string& mode_document(const utils::ModeValue& mode) {
  return utils::mode_name(mode) == "vod" ? Utils::vodjson : Utils::ipsetlist;
}

// A set-configuration document read for a change of its "edges" groups: an
// object with a "list" array, whose groups up to the first "edges" one are
// objects with a name, and that group's "values" an array. Nothing when the
// document does not exist (the addition makes it).
std::optional<Json> read_document_for_change(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  Json document = read_json_file(path);
  if (Json* group = utils::first_group_named(utils::group_list(document, path), "edges", path))
    utils::values_array(*group, "edges", path);
  return document;
}

}  // namespace

EdgesController::EdgesController(utils::ModeValue mode, LoaderPtr kelbrin)
    : mode(std::move(mode)),
      path(EdgeList(this->mode).path()),
      vesmark(CommonController::create(this->mode, std::move(kelbrin))),
      edge_repository(this->mode) {}

Json EdgesController::get_edges() {
  bool unreadable = false;
  Json records = edge_repository.all(&unreadable);
  if (unreadable || !utils::is_array_of_objects(records)) note_failure();
  return records;
}

int EdgesController::check_addition(const models::AddEdge& aps, bool set_doctor_conf, const PairTaken& taken) const {
  if (!aps.host || !Utils::is_valid_ipv4(*aps.host)) throw HttpError(422, "Invalid IPv4 address");
  // An absent name is written "None" in this detail: the contract words it so.
  if (taken && taken(value_of(aps.name), value_of(aps.host)))
    throw HttpError(422, "An edge with name " + none_or_text(aps.name) + " and host " + *aps.host + " already exists");
  std::optional<int> port = aps.port ? utils::read_port(*aps.port) : std::nullopt;
  if (!port) throw HttpError(422, "Invalid port: a whole number from 1 to 65535 is required");
  // A name that reaches a snippet must keep to the rule; any stored name
  // must at least be a text that files and programs can carry whole.
  if (set_doctor_conf) {
    try {
      snippets::check_name(snippets::name_text(aps.name));
    } catch (const snippets::NameRefused& e) {
      throw HttpError(422, e.what());
    }
  }
  if (aps.name && aps.name->find('\0') != std::string::npos)
    throw HttpError(422, "Invalid edge name: it may not hold a NUL character");
  return *port;
}

std::vector<std::string> EdgesController::documents() const {
  std::vector<std::string> paths{mode_document(mode)};
  if (paths.front() != Utils::ipsetlist) paths.push_back(Utils::ipsetlist);
  return paths;
}

void EdgesController::check_documents() const {
  for (const std::string& document : documents()) read_document_for_change(document);
}

void EdgesController::forget_in_documents(const std::string& host) const {
  auto lock = lock_changes();
  for (const std::string& document_path : documents()) {
    std::optional<Json> document = read_document_for_change(document_path);
    if (!document) continue;
    bool changed = false;
    for (Json& group : (*document)["list"]) {
      if (!group.is_object() || group.value("name", Json()) != "edges") continue;
      auto values = group.find("values");
      if (values == group.end() || !values->is_array()) continue;
      Json kept = Json::array();
      for (Json& value : *values) {
        if (value == host) changed = true;
        else kept.push_back(std::move(value));
      }
      *values = std::move(kept);
    }
    if (changed) replace_file(document_path, dump_indented(*document, 2));
  }
}

void EdgesController::remember_in_documents(const std::string& host) const {
  auto lock = lock_changes();
  const std::string& document_path = mode_document(mode);
  Json document = read_document_for_change(document_path).value_or(utils::empty_document());
  Json& list = document["list"];
  if (Json* group = utils::find_group(list, "edges")) {
    Json& values = (*group)["values"];
    if (std::find(values.begin(), values.end(), Json(host)) == values.end()) values.push_back(host);
  } else {
    list.push_back(utils::new_group("edges", host));
  }
  replace_file(document_path, dump_indented(document, 2));
}

void EdgesController::add_edge_method(const models::AddEdge& aps, bool set_doctor_conf) {
  // One change of the node from the duplicate test to the last document
  // write: a deletion of the new record waits for all of it, and then
  // finds everything the addition made. Everything is checked before
  // anything is stored.
  auto lock = lock_changes();
  const int port = check_addition(aps, set_doctor_conf, [&](const Json& name, const Json& host) {
    return edge_repository.find_by_name_and_host(name, host).has_value();
  });
  Json records = edge_repository.read_for_change();
  check_documents();
  Json record = aps.dict();
  record["id"] = EdgeRepository::unused_id(records);
  record["port"] = port;
  records.push_back(std::move(record));
  edge_repository.replace_all(records);
  // Neither result is looked at: a member that could not be added leaves
  // the edge stored, and the rule files are saved again by the next change.
  ignore_failure(add_edge(aps, *aps.host));
  if (set_doctor_conf) EdgeNginxManager::add_edge(aps.name, *aps.host);
  ignore_failure(vesmark->save());
  Utils::add_edge_rules(mode);
}

void EdgesController::delete_edge(const std::string& edge_id, bool check_doctor_conf) {
  // One change of the node from the lookup to the last step: an edge that
  // another request adds on the same address meanwhile waits, and keeps it.
  auto lock = lock_changes();
  std::optional<Json> record = edge_repository.find_by_id(edge_id);
  if (!record) throw not_found();
  const EdgeEntry entry(*record, path);
  const Json name = entry.name();
  const Json host = entry.host();
  const Json kept = EdgeList::without_id(edge_repository.read_for_change(), Json(edge_id));
  const bool leaves = host.is_string() && !EdgeList::at(path).holds_host(kept, host);
  if (leaves) check_documents();
  // Everything the edge holds goes first and its record last: a kill at
  // any step leaves the edge listed, and the same deletion run again
  // finishes it.
  if (leaves) {
    ipset_delete_edges(host.get<std::string>());
    forget_in_documents(host.get<std::string>());
  }
  if (check_doctor_conf) EdgeNginxManager::remove_edge(text_of(name), text_of(host).value_or(""), path);
  ignore_failure(vesmark->save());
  edge_repository.replace_all(kept);
}

void EdgesController::update(const std::string& edge_id, const models::AddEdge& data) {
  if (!data.host || !Utils::is_valid_ipv4(*data.host)) throw HttpError(422, "Invalid IPv4 address");
  // One change of the node from the lookup to the last step.
  auto lock = lock_changes();
  std::optional<Json> found = edge_repository.find_by_id(edge_id);
  if (!found) throw not_found();
  const Json old = *found;
  const Json old_name = EdgeEntry(old, path).name();
  const Json old_host = EdgeEntry(old, path).host();
  Json records = edge_repository.read_for_change();
  const bool same_pair = value_of(data.name) == old_name && value_of(data.host) == old_host;
  const int port = check_addition(data, true, [&](const Json& name, const Json& host) {
    return !same_pair && EdgeList::at(path).holds_pair(records, name, host);
  });
  for (const std::string& document : documents()) read_document_for_change(document);

  // The list as it will be: the old record gone, the new one at the end.
  Json next = EdgeList::without_id(records, Json(edge_id));
  Json record = data.dict();
  record["id"] = EdgeRepository::unused_id(records);
  record["port"] = port;
  next.push_back(record);
  const bool old_leaves = old_host.is_string() && !EdgeList::at(path).holds_host(next, old_host);

  // Everything but the record first; the record last, in one write. Steps
  // that the same update finishes when run again after a kill.
  enum class Step { none, old_gone, new_in_set, new_snippets } done = Step::none;
  try {
    if (old_leaves) {
      forget_in_documents(old_host.get<std::string>());
      ipset_delete_edges(old_host.get<std::string>());
    }
    EdgeNginxManager::remove_edge(text_of(old_name), text_of(old_host).value_or(""), path);
    // As in delete_edge and add_edge_method, whose steps these are, the
    // save's and the member addition's results are not looked at.
    ignore_failure(vesmark->save());
    done = Step::old_gone;
    ignore_failure(add_edge(data, *data.host));
    remember_in_documents(*data.host);
    done = Step::new_in_set;
    EdgeNginxManager::add_edge(data.name, *data.host);
    done = Step::new_snippets;
    ignore_failure(vesmark->save());
    edge_repository.replace_all(next);
  } catch (...) {
    // The old edge stays stored: its set member, document value and
    // snippets come back, as far as each step allows.
    auto attempt = [&](const char* what, const std::function<void()>& step) {
      try {
        step();
      } catch (const std::exception& e) {
        say_error("[ERRO] Could not " + std::string(what) + " of edge " + edge_id + ": " + e.what());
      }
    };
    const auto name = text_of(old_name);
    const auto host = text_of(old_host).value_or("");
    const bool moved = *data.host != host;
    if (done >= Step::new_in_set && moved && !EdgeList::at(path).holds_host(records, Json(*data.host)))
      attempt("take out the new address", [&] {
        forget_in_documents(*data.host);
        ipset_delete_edges(*data.host);
      });
    if (done >= Step::new_snippets && (moved || value_of(data.name) != old_name))
      attempt("remove the new snippets", [&] { EdgeNginxManager::remove_edge(data.name, *data.host, path); });
    attempt("put back the address", [&] {
      models::AddEdge back = models::AddEdge::from(old);
      std::optional<Failure> not_added = add_edge(back, host);
      remember_in_documents(host);
      if (not_added) not_added->rethrow();
    });
    if (snippets::acceptable_name(snippets::name_text(name)) && Utils::is_valid_ipv4(host))
      attempt("put back the snippets", [&] { EdgeNginxManager::add_edge(name, host); });
    throw;
  }
  Utils::add_edge_rules(mode);
}

Json EdgesController::one_edge(const std::string& name) {
  Json found = edge_repository.find_all_by_name(name);
  if (found.empty()) throw not_found();
  return found;
}

Json EdgesController::find_edge_by_id(const std::string& edge_id) {
  std::optional<Json> record = edge_repository.find_by_id(edge_id);
  if (!record) throw not_found();
  return *record;
}

// ------------------------------------------------------- set and port rule

std::optional<Failure> EdgesController::add_edge(const models::AddEdge& aps, const std::string& host) {
  if (!Utils::is_valid_ipv4(host)) throw HttpError(422, "Invalid IPv4 address");
  std::optional<int> port = aps.port ? utils::read_port(*aps.port) : std::nullopt;
  if (!port) throw ValidationError("port", "value is not a valid port (a whole number from 1 to 65535)");
  filter::create_net_set("edges").run();
  try {
    filter::add_member("edges", host, filter::IfUnchanged::fail).run();
  } catch (const StartFailure&) {
    return Failure::current();
  }
  // The test and the rule use the integer's decimal text, so "080" and
  // " 80" find the rule of 80 instead of adding a second one.
  open_port_for_set(*vesmark, "edges", *port);
  return std::nullopt;
}

void EdgesController::ipset_delete_edges(const std::string& ips) {
  if (!usable_member(ips)) return;
  filter::delete_member("edges", ips, filter::IfUnchanged::succeed).run();
}

void EdgesController::add_edges_rules(const models::AddEdge& edge) {
  if (!usable_member(edge.host)) return;
  const std::string& host = *edge.host;
  const std::string& path = Utils::ipsetlist;
  // The document's read and rewrite and the set's addition are one change
  // of the node.
  auto lock = lock_changes();
  {
    Json document = utils::empty_document();
    // A document that exists but does not parse is reported and left as it
    // is; the address still joins the set below.
    bool writable = true;
    try {
      // The document this process has just written is changed from the
      // tree it was written from; bytes that differ in any way are parsed.
      const std::string text = read_file(path);
      std::optional<Json> kept = written_document().take_with_numbers_as_given(path, text);
      document = kept ? std::move(*kept) : parse_json(text, path);
    } catch (const FileError& e) {
      // A missing document is made with the group; any other failure to
      // read it is the caller's.
      if (e.error_number() != ENOENT) throw;
      say_error("Error loading JSON file: " + std::string(e.what()));
    } catch (const Error& e) {
      say_error("Error loading JSON file: " + std::string(e.what()));
      writable = false;
    }
    Json& list = utils::group_list(document, path);
    bool grouped = false;
    for (Json& group : list) {
      if (!group.is_object()) throw Error("Set-configuration document " + path + ": a group is not an object");
      auto name = group.find("name");
      if (name == group.end() || *name != "edges") continue;
      grouped = true;
      auto held = group.find("values");
      if (held != group.end() && !held->is_array())
        throw Error("Set-configuration document " + path + ": \"edges\" values are not an array");
      Json old = held != group.end() ? std::move(*held) : Json::array();
      // Each member once, in its first place; the edge's address at the end
      // unless it is there already.
      DistinctValues values(old.size() + 1);
      for (Json& value : old) values.add(std::move(value));
      values.add(Json(host));
      group["values"] = values.take();
    }
    // Without a group the address would stay out of the set after a reset.
    if (!grouped) list.push_back(utils::new_group("edges", host));
    if (writable) {
      try {
        std::string text = dump_indented(document, 2);
        replace_file(path, text);
        written_document().keep(path, std::move(text), std::move(document));
      } catch (const std::exception& e) {
        say_error("Error writing to JSON file: " + std::string(e.what()));
      }
    }
  }
  try {
    RunOptions checked;
    checked.check = true;
    filter::create_net_set("edges", filter::NetSet::plain).run(checked);
  } catch (const std::exception& e) {
    say_error(e.what());
  }
  RunOptions quiet;
  quiet.out = Stream::capture;
  quiet.err = Stream::capture;
  if (filter::test_member("edges", host).run(quiet).ok()) {
    say("O host " + host + " já existe no conjunto 'edges'.");
    return;
  }
  try {
    RunOptions checked;
    checked.check = true;
    filter::add_member("edges", host, filter::IfUnchanged::fail).run(checked);
    say("Host " + host + " adicionado ao conjunto 'edges'.");
  } catch (const CommandFailed& e) {
    say_error("Erro ao executar comando subprocess: " + std::string(e.what()));
  }
}

// ------------------------------------------------------------------ nginx

namespace {

snippets::Manager manager() {
  return {EdgeNginxManager::NGINX_UP_DIR, EdgeNginxManager::NGINX_LOC_DIR, EdgeNginxManager::DEFAULT_PORT,
          EdgeNginxManager::NGINX_TIMEOUT, EdgeNginxManager::logger, true};
}

}  // namespace

std::string EdgeNginxManager::NGINX_UP_DIR = "/etc/nginx/doctor-upstreams";
std::string EdgeNginxManager::NGINX_LOC_DIR = "/etc/nginx/doctor-locations";
const int EdgeNginxManager::DEFAULT_PORT = 1701;
std::chrono::milliseconds EdgeNginxManager::NGINX_TIMEOUT = std::chrono::seconds(60);
log::Logger& EdgeNginxManager::logger = snippets::setup_logger("[Edge-Doctor]");

std::string EdgeNginxManager::sanitize_ip(const std::string& ip) { return snippets::sanitize_ip(ip); }

void EdgeNginxManager::reload_nginx() {
  auto lock = lock_changes();
  snippets::reload(manager());
}

void EdgeNginxManager::add_edge(const std::optional<std::string>& name, const std::string& ip) {
  snippets::check(name, ip);
  // The change and its reload are one step for every snippet writer.
  auto lock = lock_changes();
  snippets::add(manager(), name, ip);
  snippets::reload(manager());
}

void EdgeNginxManager::remove_edge(const std::optional<std::string>& name, const std::string& ip,
                                   const std::string& edges_path) {
  auto lock = lock_changes();
  snippets::remove(manager(), name, ip, edges_path);
  snippets::reload(manager());
}

}  // namespace vorn::controllers
