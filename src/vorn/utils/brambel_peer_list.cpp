// The peer list's owner: its reads, its writes and the questions asked of
// its records.
#include "vorn/utils/brambel_peer_list.hpp"

#include <utility>

#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json_scan.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_list_file.hpp"

namespace vorn::utils {

namespace {

// The peers controller's words for a list it cannot change.
[[noreturn]] void unreadable(const std::string& path, const std::exception& e) {
  throw Error("The peer list " + path + " cannot be read (" + e.what() + "); it is left unchanged");
}
[[noreturn]] void not_an_array(const std::string& path) {
  throw Error("The peer list " + path + " is not a JSON array; it is left unchanged");
}

// The list read as read_for_change reads it, for the tests on "host" and
// "token" alone: no tree is built for them, and every failure is the one
// read_for_change gives. A re-application registers every listed peer, and
// each registration reads the unchanged list: its scan is made once.
ListScan scanned(const std::string& path) {
  static ScanMemo scans;
  std::string text = read_file(path);
  std::optional<ListScan> scan;
  try {
    scan.emplace(scans.scan(std::move(text), path, {"host", "token"}));
  } catch (const Error& e) {
    unreadable(path, e);
  }
  if (!scan->is_array()) not_an_array(path);
  return std::move(*scan);
}

// The first record, in order, whose `key` equals `wanted`; a record on the
// way that is not an object or lacks the key fails as the walk over the
// parsed list does.
std::optional<std::size_t> first_with(const ListScan& scan, const char* key, const Json& wanted,
                                      const std::string& path) {
  const ListScan::Stop stop = scan.find_first(key, wanted);
  switch (stop.kind) {
    case ListScan::Stop::Kind::none: return std::nullopt;
    case ListScan::Stop::Kind::match: return stop.index;
    case ListScan::Stop::Kind::not_object:
    case ListScan::Stop::Kind::missing: break;
  }
  const Json record = scan.record(stop.index);
  const PeerEntry entry(record, path);
  entry.require_object();
  entry.need(key);
  throw Error("The peer list " + path + " cannot be read");  // not reached: the entry fails above
}

// The list as this process last wrote it in the one-line layout, for the
// next append: taken under the change lock, and only while the file still
// holds the bytes written.
KeptDocument& written_list() {
  static KeptDocument kept;
  return kept;
}

}  // namespace

PeerList PeerList::of_mode(const ModeValue& mode) {
  return PeerList(mode_name(mode) == "vod" ? &Utils::peersvod : &Utils::peers);
}

std::optional<Json> PeerList::read_lenient() const { return list_file::read_lenient(path()); }

Json PeerList::read_parsed() const {
  const std::string text = read_file(path());
  return parse_json(text, path());
}

Json PeerList::read_for_change() const {
  const std::string text = read_file(path());
  Json list;
  try {
    list = parse_json(text, path());
  } catch (const Error& e) {
    unreadable(path(), e);
  }
  if (!list.is_array()) not_an_array(path());
  return list;
}

std::optional<Json> PeerList::find_by_token(const Json& token) const {
  const ListScan scan = scanned(path());
  if (std::optional<std::size_t> found = first_with(scan, "token", token, path())) return scan.record(*found);
  return std::nullopt;
}

bool PeerList::append_unless_host_listed(const Json& host, const std::function<Json()>& make) const {
  const ListScan scan = scanned(path());
  if (first_with(scan, "host", host, path())) return true;
  std::optional<Json> kept = written_list().take_with_numbers_as_given(path(), scan.bytes());
  Json list = kept ? std::move(*kept) : scan.document();
  list.push_back(make());
  write_one_line(std::move(list));
  return false;
}

PeerList::Parting PeerList::part_by_token(const Json& list, const Json& token) const {
  Parting parting;
  for (const Json& record : list) {
    const PeerEntry entry(record, path());
    if (entry.token() != token) {
      parting.remaining.push_back(record);
      for (std::string& ip : entry.listed_addresses()) parting.still_listed.push_back(std::move(ip));
      continue;
    }
    parting.dropped.push_back(entry.addresses());
  }
  return parting;
}

void PeerList::write_one_line(Json list) const {
  std::string text = dump_one_line(list);
  replace_file(path(), text);
  written_list().keep(path(), std::move(text), std::move(list));
}

bool PeerList::missing_or_blank() const { return !exists(path()) || Utils::checkIsBlankFile(path()); }

void PeerList::write_empty() const { Utils::write_file(path()); }

std::vector<Json> PeerList::fields_for_groups() const {
  const ListScan scan(read_file(path()), path(), {"ips", "host", "port"});
  if (!scan.is_array()) {
    if (list_file::has_no_elements(scan.document(), path())) return {};
    throw Error("Peer list " + path() + " holds entries that are not objects");
  }
  std::vector<Json> peers;
  peers.reserve(scan.size());
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (!scan.is_object(i)) {
      peers.push_back(scan.record(i));
      continue;
    }
    Json fields = Json::object();
    for (const char* key : {"ips", "host", "port"})
      if (std::optional<Json> value = scan.value(i, key)) fields[key] = std::move(*value);
    peers.push_back(std::move(fields));
  }
  return peers;
}

Json PeerList::read_for_check() const {
  Json list = parse_json(read_utf8_file(path()), path());
  if (!list.is_array()) throw ValidationError(path(), "the peer list is not a JSON array");
  return list;
}

void PeerList::check_entry(const Json& entry) const {
  if (!entry.is_object()) throw ValidationError(path(), "a peer entry is not a JSON object");
}

void PeerList::write_indented(const Json& list) const { replace_file(path(), dump_indented(list, 2)); }

const Json* PeerList::host_of(const Json& peer) {
  auto it = peer.find("host");
  return it == peer.end() ? nullptr : &*it;
}

Json& PeerList::host_entry(Json& peer) { return peer["host"]; }

std::vector<std::string> PeerList::stored_addresses(const Json& peer) {
  std::vector<std::string> ips;
  auto it = peer.find("ips");
  if (it == peer.end() || it->is_null()) return ips;
  if (it->is_array()) {
    for (const auto& ip : *it) {
      if (!ip.is_string()) throw ValidationError("ips", "an address is not a text");
      ips.push_back(ip.get<std::string>());
    }
    return ips;
  }
  if (!it->is_string()) throw ValidationError("ips", "the addresses are neither a list nor a text");
  ips.push_back(it->get<std::string>());
  return ips;
}

void PeerList::set_addresses(Json& peer, const std::vector<std::string>& ips) { peer["ips"] = ips; }

bool PeerList::listed_by_another(const Json& list, std::size_t self, const std::string& ip) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (i != self && holds_member(stored_addresses(list[i]), ip)) return true;
  return false;
}

}  // namespace vorn::utils
