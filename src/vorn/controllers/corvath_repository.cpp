// EdgeRepository: the edge list file with its record ids.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "vorn/base/files.hpp"
#include "vorn/base/json_scan.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_ports.hpp"
#include "vorn/utils/brambel_snippets.hpp"

namespace vorn::controllers {

using utils::EdgeEntry;
using utils::Utils;

namespace {

// The paths whose id completion has run in this process, and the lock that
// makes the test, the completion and the entry into the set one step.
std::mutex migrated_mutex;
std::set<std::string>& migrated_paths() {
  static std::set<std::string> paths;
  return paths;
}

// The records that a lookup walks, read for the tests on their fields: an
// array of objects.
ListScan scanned(const std::string& path) {
  ListScan records = tools::snippets::scan_edge_list(path, {"id", "name", "host"});
  if (!records.all_objects()) throw Error("Edge list " + path + " is not an array of edge records");
  return records;
}

// Record i must hold `key`: the failure is the one the parsed record gives.
void require(const ListScan& records, std::size_t i, const char* key, const std::string& path) {
  if (records.has(i, key)) return;
  const Json record = records.record(i);
  EdgeEntry(record, path).need(key);
}

// The first record whose `key` equals `wanted`; every record before it must
// hold the key.
std::optional<std::size_t> first_with(const ListScan& records, const char* key, const Json& wanted,
                                      const std::string& path) {
  const ListScan::Stop stop = records.find_first(key, wanted);
  if (stop.kind == ListScan::Stop::Kind::none) return std::nullopt;
  if (stop.kind != ListScan::Stop::Kind::match) require(records, stop.index, key, path);
  return stop.index;
}

}  // namespace

std::string EdgeRepository::unused_id(const Json& records) {
  while (true) {
    std::string id = EdgeRepository::draw_id();
    bool taken = false;
    for (const Json& record : records)
      if (EdgeEntry::id_of(record) == id) taken = true;
    if (!taken) return id;
  }
}

PathLock EdgeRepository::lock() const { return lock_path(path); }

void EdgeRepository::replace_all(const Json& records) const {
  auto held = lock();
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

EdgeRepository::EdgeRepository(utils::ModeValue mode) : mode(std::move(mode)), path(Utils::get_edge_file_path(this->mode)) {
  std::lock_guard<std::mutex> guard(migrated_mutex);
  if (migrated_paths().count(path)) return;
  migrate_ids();
  migrated_paths().insert(path);
}

void EdgeRepository::migrate_ids() {
  auto lock = lock_path(path);
  Json records = all();
  // Content that is not a list of records is not ours to mend here; the
  // changes refuse it.
  if (!utils::is_array_of_objects(records)) return;
  bool changed = false;
  for (Json& record : records) {
    auto it = record.find("id");
    if (it != record.end() && !holds_nothing(*it)) continue;
    record["id"] = unused_id(records);
    changed = true;
  }
  if (changed) write(records);
}

Json EdgeRepository::all() const { return tools::snippets::read_edge_list(path); }

std::optional<Json> EdgeRepository::find_by_id(const Json& edge_id) const {
  const ListScan records = scanned(path);
  const ListScan::Stop stop = records.find_first("id", edge_id, ListScan::Absent::as_null);
  if (stop.kind == ListScan::Stop::Kind::match) return records.record(stop.index);
  return std::nullopt;
}

std::optional<Json> EdgeRepository::find_by_name(const Json& name) const {
  const ListScan records = scanned(path);
  if (auto found = first_with(records, "name", name, path)) return records.record(*found);
  return std::nullopt;
}

Json EdgeRepository::find_all_by_name(const Json& name) const {
  const ListScan records = scanned(path);
  Json found = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    require(records, i, "name", path);
    if (records.equals(i, "name", name)) found.push_back(records.record(i));
  }
  return found;
}

std::optional<Json> EdgeRepository::find_by_host(const Json& host) const {
  const ListScan records = scanned(path);
  if (auto found = first_with(records, "host", host, path)) return records.record(*found);
  return std::nullopt;
}

std::optional<Json> EdgeRepository::find_by_name_and_host(const Json& name, const Json& host) const {
  const ListScan records = scanned(path);
  for (std::size_t i = 0; i < records.size(); ++i) {
    require(records, i, "name", path);
    if (!records.equals(i, "name", name)) continue;
    require(records, i, "host", path);
    if (records.equals(i, "host", host)) return records.record(i);
  }
  return std::nullopt;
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
  auto lock = lock_path(path);
  Json records = read_for_change();
  records.push_back(std::move(data));
  write(records);
}

std::string EdgeRepository::create_new(Json data) {
  make_port_integer(data);
  auto lock = lock_path(path);
  Json records = read_for_change();
  std::string id = unused_id(records);
  data["id"] = id;
  records.push_back(std::move(data));
  write(records);
  return id;
}

void EdgeRepository::delete_by_id(const Json& edge_id) {
  auto lock = lock_path(path);
  Json records = read_for_change();
  Json kept = Json::array();
  for (Json& record : records)
    if (EdgeEntry::id_of(record) != edge_id) kept.push_back(std::move(record));
  write(kept);
}

void EdgeRepository::delete_by_name(const Json& name) {
  auto lock = lock_path(path);
  Json records = read_for_change();
  Json kept = Json::array();
  for (Json& record : records)
    if (EdgeEntry(record, path).name() != name) kept.push_back(std::move(record));
  write(kept);
}

namespace {

// The list's text; nothing when the file does not exist. Any other failure
// to read it raises.
std::optional<std::string> list_text(const std::string& path) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
}

}  // namespace

Json EdgeRepository::read_for_change() const {
  const std::optional<std::string> text = list_text(path);
  if (!text) return Json::array();
  // Anything but a list of records is left as it is rather than replaced by
  // the one change.
  Json records = parse_json(*text, path);
  if (!utils::is_array_of_objects(records))
    throw Error("Edge list " + path + " is not an array of edge records; it is left unchanged");
  return records;
}

Json EdgeRepository::read_for_replacement(std::string* unreadable) const {
  const std::optional<std::string> text = list_text(path);
  if (!text) return Json::array();
  // A replacement loses only what no record could be read from: the
  // objects of an array stay records, anything else counts as none.
  std::string why;
  Json records = Json::array();
  try {
    Json parsed = parse_json(*text, path);
    if (utils::is_array_of_objects(parsed)) return parsed;
    if (parsed.is_array()) {
      for (Json& entry : parsed)
        if (entry.is_object()) records.push_back(std::move(entry));
      why = "Edge list " + path + " holds entries that are not edge records";
    } else {
      why = "Edge list " + path + " is not an array of edge records";
    }
  } catch (const Error& e) {
    why = e.what();
  }
  if (unreadable) *unreadable = why;
  return records;
}

void EdgeRepository::write(const Json& records) const { replace_file(path, dump_indented(records, 4)); }

}  // namespace vorn::controllers
