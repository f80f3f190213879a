// EdgeRepository: the edge list file with its record ids.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "vorn/base/files.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::controllers {

using utils::EdgeList;

namespace {

// The paths whose id completion has run in this process, and the lock that
// makes the test, the completion and the entry into the set one step.
std::mutex migrated_mutex;
std::set<std::string>& migrated_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

std::string EdgeRepository::unused_id(const Json& records) {
  while (true) {
    std::string id = EdgeRepository::draw_id();
    if (!EdgeList::holds_id(records, Json(id))) return id;
  }
}


void EdgeRepository::replace_all(const Json& records) const {
  auto held = lock_changes();
  write(records);
}

std::string EdgeRepository::new_id() {
  // The leading eight hexadecimal digits of a version-4 UUID are all random.
  std::random_device source;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
  return text;
}

std::function<std::string()> EdgeRepository::draw_id = [] { return EdgeRepository::new_id(); };

bool EdgeRepository::migrated(const std::string& path) {
  std::lock_guard<std::mutex> guard(migrated_mutex);
  return migrated_paths().count(path) != 0;
}

EdgeRepository::EdgeRepository(utils::ModeValue mode) : mode(std::move(mode)), path(EdgeList(this->mode).path()) {
  std::lock_guard<std::mutex> guard(migrated_mutex);
  if (migrated_paths().count(path)) return;
  migrate_ids();
  migrated_paths().insert(path);
}

void EdgeRepository::migrate_ids() {
  // Content that is not a list of records is not ours to mend here; the
  // changes refuse it. A list whose records all have an id is only read,
  // so a command that changes nothing takes no lock; one that lacks an id
  // is read again and completed in one change of the node.
  Json records = all();
  if (!utils::is_array_of_objects(records) || !EdgeList::give_missing_ids(records, [] { return std::string(); }))
    return;
  auto held = lock_changes();
  records = all();
  if (!utils::is_array_of_objects(records)) return;
  if (EdgeList::give_missing_ids(records, [&] { return unused_id(records); })) write(records);
}

Json EdgeRepository::all(bool* unreadable) const { return EdgeList::at(path).read_logged(unreadable); }

std::optional<Json> EdgeRepository::find_by_id(const Json& edge_id) const { return EdgeList::at(path).find_by_id(edge_id); }

std::optional<Json> EdgeRepository::find_by_name(const Json& name) const { return EdgeList::at(path).find_by_name(name); }

Json EdgeRepository::find_all_by_name(const Json& name) const { return EdgeList::at(path).find_all_by_name(name); }

std::optional<Json> EdgeRepository::find_by_host(const Json& host) const { return EdgeList::at(path).find_by_host(host); }

std::optional<Json> EdgeRepository::find_by_name_and_host(const Json& name, const Json& host) const {
  return EdgeList::at(path).find_by_name_and_host(name, host);
}

namespace {

// The record's port as an integer: an integer stays, a text goes through the
// port reader; anything else is refused before the file is read.
void make_port_integer(Json& data) {
  if (!data.is_object()) throw ValidationError("__root__", "value is not a valid mapping");
  auto it = data.find("port");
  if (it == data.end() || it->is_null()) throw ValidationError("port", "field required");
  if (it->is_number_integer()) return;
  std::optional<int> port = it->is_string() ? utils::read_port(it->get_ref<const std::string&>()) : std::nullopt;
  if (!port) throw ValidationError("port", "value is not a valid port (a whole number from 1 to 65535)");
  *it = *port;
}

}  // namespace

void EdgeRepository::create(Json data) {
  make_port_integer(data);
  auto held = lock_changes();
  Json records = read_for_change();
  records.push_back(std::move(data));
  write(records);
}

std::string EdgeRepository::create_new(Json data) {
  make_port_integer(data);
  auto held = lock_changes();
  Json records = read_for_change();
  std::string id = unused_id(records);
  data["id"] = id;
  records.push_back(std::move(data));
  write(records);
  return id;
}

void EdgeRepository::delete_by_id(const Json& edge_id) {
  auto held = lock_changes();
  write(EdgeList::without_id(read_for_change(), edge_id));
}

void EdgeRepository::delete_by_name(const Json& name) {
  auto held = lock_changes();
  write(EdgeList::at(path).without_name(read_for_change(), name));
}

Json EdgeRepository::read_for_change() const { return EdgeList::at(path).read_for_change(); }

Json EdgeRepository::read_for_replacement(std::string* unreadable) const {
  return EdgeList::at(path).read_for_replacement(unreadable);
}

void EdgeRepository::write(const Json& records) const { EdgeList::at(path).write_indented(records); }

}  // namespace vorn::controllers
