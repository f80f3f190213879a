// Utils: the engine's edge and peer lists carried into the edges set and the
// set-configuration documents, the VOD address restore, and the small
// list-file helpers that go with them.
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_documents.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_list_file.hpp"
#include "vorn/utils/brambel_peer_list.hpp"

namespace vorn::utils {

namespace {

// Values read from files go to ipset as set members; anything that could be
// read as an option ("-exist") or is neither an address, a network nor a
// host name is left out, with one line that names it. Host names pass:
// ipset resolves them.
bool usable_member(const std::string& value) {
  if (is_address_or_host(value)) return true;
  say_warning("Endereço inválido ignorado: " + value);
  return false;
}

// The "edges" group of a document while addresses are added to it: found
// (or made) once, with the texts it holds in a hash set, so each address
// costs the same however long the group grows.
class EdgesGroup {
 public:
  EdgesGroup(Json& document, const std::string& path) : document_(document), path_(path) {}

  void add(const std::string& address) {
    if (!values_) find_or_make(address);
    else if (seen_.insert(address).second) values_->push_back(address);
  }

 private:
  // The first group named "edges", or a new one at the end of the list.
  void find_or_make(const std::string& address) {
    Json& list = group_list(document_, path_);
    if (Json* group = first_group_named(list, "edges", path_)) {
      ListEntry(*group, path_, EntryWording::utils_list).need("values");
      Json& values = values_array(*group, "edges", path_);
      values_ = &values;
      for (const Json& value : values)
        if (value.is_string()) seen_.insert(value.get_ref<const std::string&>());
      if (seen_.insert(address).second) values.push_back(address);
      return;
    }
    list.push_back(new_group("edges", address));
    values_ = &list.back()["values"];
    seen_.insert(address);
  }

  Json& document_;
  const std::string& path_;
  Json* values_ = nullptr;
  std::unordered_set<std::string> seen_;
};

// Ports compare as JSON values: 443 equals 443.0, never "443". Two ports
// are equal exactly when their keys are.
std::string port_key(const Json& port) {
  if (port.is_number_float()) {
    const double value = port.get<double>();
    if (value == static_cast<double>(static_cast<long long>(value)) && value > -9.2e18 && value < 9.2e18)
      return "n" + std::to_string(static_cast<long long>(value));
    return "f" + port.dump();
  }
  if (port.is_number()) return "n" + port.dump();
  return std::string(port.type_name()) + ":" + port.dump();
}

// What add_peers_rules gathers from the peer list for the "peers" groups.
struct PeerEntries {
  Json values = Json::array();  // every address, in order, duplicates kept
  std::vector<Json> ports;      // one new port entry per port, first-seen order
  std::unordered_set<std::string> port_keys;
  // The ports that each "peers" group opens as read, gathered once.
  std::unordered_map<const Json*, std::unordered_set<std::string>> opened;
};

Json port_entry(const Json& port) {
  Json entry = Json::object();
  entry["dstport"] = port;
  entry["target"] = "ACCEPT";
  entry["protocol"] = "tcp";
  return entry;
}

// True when one of the group's own port entries already opens `port`, with
// whatever target and protocol. The walk goes to the end, so every entry must
// name its port.
bool group_opens(const Json& group, const Json& port, PeerEntries& found, const std::string& path) {
  auto [ports, fresh] = found.opened.try_emplace(&group);
  if (fresh) {
    const Json& ssh = ListEntry(group, path, EntryWording::utils_list).need("ssh");
    if (!ssh.is_array()) throw Error("Set-configuration document " + path + ": \"ssh\" is not an array");
    for (const Json& entry : ssh)
      ports->second.insert(port_key(ListEntry(entry, path, EntryWording::utils_list).need("dstport")));
  }
  return ports->second.count(port_key(port)) != 0;
}

// One peer seen against one "peers" group: its addresses (or its host when it
// lists none) and, when the group does not open its port yet, a port entry.
void collect_peer(const Json& peer, const Json& group, PeerEntries& found, const std::string& peers_path,
                  const std::string& document_path) {
  const PeerEntry entry(peer, peers_path, EntryWording::utils_list);
  const Json& ips = entry.ips();
  if (!ips.empty()) {
    for (const Json& ip : ips) found.values.push_back(ip);
  } else {
    found.values.push_back(entry.host());
  }
  const Json& port = entry.port();
  if (group_opens(group, port, found, document_path)) return;
  // A port entered again would replace its entry with an equal one: one
  // entry per port.
  if (found.port_keys.insert(port_key(port)).second) found.ports.push_back(port_entry(port));
}

// The document rebuilt from its groups alone, every "peers" group holding
// the collected addresses and its old port entries followed by the new ones.
Json rebuilt_document(Json& document, const PeerEntries& found, const std::string& path) {
  Json rebuilt = empty_document();
  for (Json& group : group_list(document, path)) {
    if (group_named(group, "peers", path)) {
      group["values"] = found.values;
      Json& ssh = group["ssh"];
      for (const Json& entry : found.ports) ssh.push_back(entry);
    }
    rebuilt["list"].push_back(std::move(group));
  }
  return rebuilt;
}

// The edge entries are only looked at: each must be an object whose "port"
// is a plain value.
void check_edge_entries(const Json& edge_list, const std::string& path) {
  if (!edge_list.is_array()) throw Error("Edge list " + path + " is not an array");
  for (const Json& entry : edge_list) {
    const EdgeEntry edge(entry, path, EntryWording::utils_list);
    edge.host();
    edge.plain_port();
  }
}

// The groups of a document for reading only: an array, or an empty text or
// object, which hold none.
void check_document_groups(const Json& document, const Json& edge_list, const std::string& path,
                           const std::string& edges_path) {
  if (!document.is_object() || !document.contains("list"))
    throw Error("Set-configuration document " + path + " is not an object with a \"list\" member");
  const Json& list = document["list"];
  if (list.is_array()) {
    for (const Json& group : list) {
      if (!group.is_object())
        throw Error("Set-configuration document " + path + ": a group is not an object");
      check_edge_entries(edge_list, edges_path);
    }
    return;
  }
  if (list_file::has_no_elements(list, path)) return;
  throw Error("Set-configuration document " + path + ": a group is not an object");
}

}  // namespace

void Utils::add_edge_rules(const ModeValue& mode) {
  // The list's read and the document's rewrite are one change of the node:
  // no address is lost, and none that the list no longer holds comes back.
  auto lock = lock_changes();
  const EdgeList::Hosts hosts = EdgeList(mode).hosts_for_sets();
  const std::string path = mode_name(mode) == "vod" ? Utils::vodjson : Utils::ipsetlist;
  if (hosts.size() == 0) return;

  // A node that has no document yet (an edge node, for one) gets it now; one
  // that exists but does not parse raises and stays as it is.
  Json document = exists(path) ? read_json_file(path) : empty_document();
  EdgesGroup group(document, path);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string address = hosts.text(i);
    if (!usable_member(address)) continue;
    // The set is made before every add (a no-op once it exists). Neither
    // status is looked at: a failing command stops nothing and the document
    // still gets the address.
    filter::create_set("edges", filter::kNetSetType).run();
    filter::add_member("edges", ipset_member(address), filter::IfUnchanged::succeed).run();
    group.add(address);
  }
  replace_file(path, dump_indented(document, 2));
}

void Utils::load_vod(const ModeValue& mode) {
  try {
    Utils::clear_rules_for_block("vod");
    const std::string vodip = Utils::get_vod_ip(mode);
    if (vodip.empty() || vodip == "null" || vodip == "127.0.0.1") return;
    if (usable_member(vodip)) {
      Utils::add_vod_rule(vodip);
      // A set that cannot be made or filled is reported and the peer list
      // is still brought in.
      try {
        filter::create_set("vod", filter::kNetSetType).run_checked();
        filter::add_member("vod", ipset_member(vodip), filter::IfUnchanged::fail).run_checked();
      } catch (const std::exception& e) {
        say_error(e.what());
      }
    }
    const PeerList peers;
    if (!peers.missing_or_blank())
      Utils::add_peers_rules();
    else
      peers.write_empty();
  } catch (const CommandFailed&) {
    // A failed command that a step above lets through ends the restore with
    // one line; every other failure is the caller's.
    say_error("error");
  }
}

// The VOD address needs no rule of its own here: the vod set is filled right
// after this call.
void Utils::add_vod_rule(const std::string&) {}

void Utils::write_file(const std::string& path) {
  try {
    replace_file(path, "[ ]");
  } catch (const std::exception& e) {
    say_error(e.what());
  }
}

// Blank means no character at all: a line end or blanks are content.
bool Utils::checkIsBlankFile(const std::string& file) { return read_file(file).empty(); }

void Utils::addEdgesJson() {
  try {
    // Whatever is there, even an empty file, belongs to the engine.
    if (!EdgeList().create_if_missing()) {
      say("edges.json encontrado.");
      return;
    }
    say("Arquivo edges.json criado e conteúdo adicionado com sucesso.");
  } catch (const std::exception& e) {
    say_error("Ocorreu um erro: " + std::string(e.what()));
    note_failure();
  }
}

void Utils::add_peers_rules() {
  const PeerList peer_list;
  const std::string peers_path = peer_list.path();
  const std::string path = Utils::ipsetlist;
  std::vector<Json> peers;
  try {
    peers = peer_list.fields_for_groups();
  } catch (const FileError& e) {
    say_error(e.what());
    return;
  }
  if (peers.empty()) return;

  // The whole read-modify-write is one change of the node.
  auto lock = lock_changes();
  Json document = Json::object();
  const std::string text = read_file(path);
  try {
    document = parse_json(text, path);
  } catch (const JsonError& e) {
    // The error names the line and column only: documents hold peer tokens.
    say_error(e.what());
  }
  if (holds_nothing(document)) return;

  PeerEntries found;
  Json& list = group_list(document, path);
  for (const Json& peer : peers) {
    for (const Json& group : list) {
      if (!group_named(group, "peers", path)) continue;
      collect_peer(peer, group, found, peers_path, path);
    }
  }
  const std::string one_line = dump_one_line(rebuilt_document(document, found, path));
  // One atomic replacement: a failed write leaves the old document whole.
  try {
    replace_file(path, one_line);
  } catch (const FileError& e) {
    say_error(e.what());
  }
}

void Utils::addEdgesRules(const ModeValue& mode) {
  try {
    const EdgeList edges(mode);
    const std::string edges_path = edges.path();
    const Json edge_list = edges.read_strict();
    if (holds_nothing(edge_list)) return;
    const Json document = read_json_file(Utils::ipsetlist);
    check_document_groups(document, edge_list, Utils::ipsetlist, edges_path);
  } catch (const FileError& e) {
    if (e.error_number() == ENOENT)
      say_error("File not found: " + e.path());
    else
      say_error("An unexpected error occurred: " + std::string(e.what()));
  } catch (const std::exception& e) {
    say_error("An unexpected error occurred: " + std::string(e.what()));
  }
}

}  // namespace vorn::utils
