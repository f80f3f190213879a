// The edge list's owner: its reads, its writes and the questions asked of
// its records.
#include "vorn/utils/brambel_edge_list.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json_scan.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_list_file.hpp"

namespace vorn::utils {

namespace {

// The lenient read of the look-ups, for the tests on the records' `keys`:
// the lines logged and the empty list on failure are those of read_logged,
// but no tree is built.
ListScan scan_logged(const std::string& path, std::vector<std::string> keys) {
  try {
    return ListScan(read_file(path), path, keys);
  } catch (const std::exception& e) {
    log::Logger::root().error("Error loading JSON file: " + std::string(e.what()));
    return ListScan("[]", path, std::move(keys));
  }
}

// The records that a look-up walks: an array of objects.
ListScan scanned(const std::string& path) {
  ListScan records = scan_logged(path, {"id", "name", "host"});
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

EdgeList EdgeList::at(std::string path) {
  EdgeList list;
  list.fixed_ = std::move(path);
  return list;
}

std::string EdgeList::path() const { return fixed_ ? *fixed_ : Utils::get_edge_file_path(mode_); }

std::optional<Json> EdgeList::read_lenient() const { return list_file::read_lenient(path()); }

Json EdgeList::read_logged(bool* unreadable) const {
  const std::string file = path();
  if (unreadable) *unreadable = false;
  try {
    return parse_json(read_file(file), file);
  } catch (const std::exception& e) {
    log::Logger::root().error("Error loading JSON file: " + std::string(e.what()));
    const auto* file_error = dynamic_cast<const FileError*>(&e);
    if (unreadable) *unreadable = !file_error || file_error->error_number() != ENOENT;
    return Json::array();
  }
}

std::optional<Json> EdgeList::find_by_id(const Json& edge_id) const {
  const ListScan records = scanned(path());
  const ListScan::Stop stop = records.find_first("id", edge_id, ListScan::Absent::as_null);
  if (stop.kind == ListScan::Stop::Kind::match) return records.record(stop.index);
  return std::nullopt;
}

std::optional<Json> EdgeList::find_by_name(const Json& name) const {
  const std::string file = path();
  const ListScan records = scanned(file);
  if (auto found = first_with(records, "name", name, file)) return records.record(*found);
  return std::nullopt;
}

Json EdgeList::find_all_by_name(const Json& name) const {
  const std::string file = path();
  const ListScan records = scanned(file);
  Json found = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    require(records, i, "name", file);
    if (records.equals(i, "name", name)) found.push_back(records.record(i));
  }
  return found;
}

std::optional<Json> EdgeList::find_by_host(const Json& host) const {
  const std::string file = path();
  const ListScan records = scanned(file);
  if (auto found = first_with(records, "host", host, file)) return records.record(*found);
  return std::nullopt;
}

std::optional<Json> EdgeList::find_by_name_and_host(const Json& name, const Json& host) const {
  const std::string file = path();
  const ListScan records = scanned(file);
  for (std::size_t i = 0; i < records.size(); ++i) {
    require(records, i, "name", file);
    if (!records.equals(i, "name", name)) continue;
    require(records, i, "host", file);
    if (records.equals(i, "host", host)) return records.record(i);
  }
  return std::nullopt;
}

Json EdgeList::read_for_change() const {
  const std::string file = path();
  const std::optional<std::string> text = list_text(file);
  if (!text) return Json::array();
  // Anything but a list of records is left as it is rather than replaced by
  // the one change.
  Json records = parse_json(*text, file);
  if (!is_array_of_objects(records))
    throw Error("Edge list " + file + " is not an array of edge records; it is left unchanged");
  return records;
}

Json EdgeList::read_for_replacement(std::string* unreadable) const {
  const std::string file = path();
  const std::optional<std::string> text = list_text(file);
  if (!text) return Json::array();
  // A replacement loses only what no record could be read from: the
  // objects of an array stay records, anything else counts as none.
  std::string why;
  Json records = Json::array();
  try {
    Json parsed = parse_json(*text, file);
    if (is_array_of_objects(parsed)) return parsed;
    if (parsed.is_array()) {
      for (Json& entry : parsed)
        if (entry.is_object()) records.push_back(std::move(entry));
      why = "Edge list " + file + " holds entries that are not edge records";
    } else {
      why = "Edge list " + file + " is not an array of edge records";
    }
  } catch (const Error& e) {
    why = e.what();
  }
  if (unreadable) *unreadable = why;
  return records;
}

void EdgeList::write_indented(const Json& records) const { replace_file(path(), dump_indented(records, 4)); }

bool EdgeList::holds_id(const Json& records, const Json& edge_id) {
  bool held = false;
  for (const Json& record : records)
    if (EdgeEntry::id_of(record) == edge_id) held = true;
  return held;
}

Json EdgeList::without_id(Json records, const Json& edge_id) {
  Json kept = Json::array();
  for (Json& record : records)
    if (EdgeEntry::id_of(record) != edge_id) kept.push_back(std::move(record));
  return kept;
}

Json EdgeList::without_name(Json records, const Json& name) const {
  const std::string file = path();
  Json kept = Json::array();
  for (Json& record : records)
    if (EdgeEntry(record, file).name() != name) kept.push_back(std::move(record));
  return kept;
}

bool EdgeList::holds_pair(const Json& records, const Json& name, const Json& host) const {
  const std::string file = path();
  for (const Json& record : records) {
    const EdgeEntry entry(record, file);
    if (entry.name() == name && entry.host() == host) return true;
  }
  return false;
}

bool EdgeList::holds_host(const Json& records, const Json& host) const {
  const std::string file = path();
  for (const Json& record : records) {
    const Json& listed = EdgeEntry(record, file).host();
    if (listed.is_string() && host.is_string()
            ? same_set_member(listed.get_ref<const std::string&>(), host.get_ref<const std::string&>())
            : listed == host)
      return true;
  }
  return false;
}

bool EdgeList::give_missing_ids(Json& records, const std::function<std::string()>& new_id) {
  bool changed = false;
  for (Json& record : records) {
    auto it = record.find("id");
    if (it != record.end() && !holds_nothing(*it)) continue;
    record["id"] = new_id();
    changed = true;
  }
  return changed;
}

bool EdgeList::create_if_missing() const {
  const std::string file = path();
  // One change of the node, so of two callers at once exactly one creates
  // the file and the other finds it.
  auto held = lock_changes();
  if (exists(file)) return false;
  replace_file(file, "[]");
  return true;
}

Json EdgeList::read_strict() const { return read_json_file(path()); }

std::size_t EdgeList::Hosts::size() const { return scan_ ? scan_->size() : 0; }

std::string EdgeList::Hosts::text(std::size_t i) const {
  if (std::optional<std::string> host = scan_->text(i, "host")) return std::move(*host);
  const Json record = scan_->record(i);
  return EdgeEntry(record, path_, EntryWording::utils_list).host_as_text();
}

EdgeList::Hosts EdgeList::hosts_for_sets() const {
  const std::string file = path();
  auto scan = std::make_shared<const ListScan>(read_file(file), file, std::vector<std::string>{"host"});
  Hosts hosts;
  hosts.path_ = file;
  if (!scan->is_array()) {
    if (list_file::has_no_elements(scan->document(), file)) return hosts;
    throw Error("Edge list " + file + " holds entries that are not objects");
  }
  hosts.scan_ = std::move(scan);
  return hosts;
}

bool EdgeList::address_used_by_another_name(const std::optional<std::string>& name, const std::string& ip) const {
  // A doctor's batch asks once for each edge it rebuilds, over the
  // unchanged list: its scan is made once.
  static ScanMemo scans;
  const std::string file = path();
  std::optional<ListScan> edges;
  try {
    edges.emplace(scans.scan(read_file(file), file, {"host", "name"}));
  } catch (const FileError& e) {
    if (e.error_number() == ENOENT) return false;
    throw;
  }
  if (!edges->is_array()) throw Error("it is not an array");
  // A record that is not an object, or has no "host", holds no address; one
  // without a "name" counts as unnamed.
  const Json own_name = name ? Json(*name) : Json(nullptr);
  const Json address(ip);
  for (std::size_t i = 0; i < edges->size(); ++i) {
    if (!edges->equals(i, "host", address, ListScan::Absent::skipped)) continue;
    if (!edges->equals(i, "name", own_name, ListScan::Absent::as_null)) return true;
  }
  return false;
}

}  // namespace vorn::utils
