#include "vorn/controllers/regular/hovrand.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/base/text.hpp"
#include "vorn/controllers/fenwold_port_rule.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_peer_list.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::controllers::regular {

using utils::PeerList;
using utils::Utils;

namespace {

constexpr const char* kDuplicateHost = "Este host já foi adicionado.";

Json failure_value(const std::exception& e) { return Json{{"error", e.what()}}; }

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A text for one printed line, quoted: outside text never splits a line.
std::string quoted(const std::string& value) { return dump_one_line(Json(value)); }

// Every distinct numeric address that the system resolver gives for `host`,
// of any family, in the resolver's order.
std::vector<std::string> resolve_all(const std::optional<std::string>& host) {
  if (!host || host->empty()) throw ValidationError("host", "is required when no ips are given");
  return utils::numeric_addresses(*host);
}

// An IPv6 address, with or without a /prefix.
bool is_ipv6_member(const std::string& value) {
  const std::size_t slash = value.find('/');
  in6_addr address{};
  if (::inet_pton(AF_INET6, value.substr(0, slash).c_str(), &address) != 1) return false;
  if (slash == std::string::npos) return true;
  const std::string_view prefix = std::string_view(value).substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(std::string(prefix)) <= 128;
}

// Whether ipset holds `member` in `set` (an addition it refused because the
// member was there already is no failure).
bool member_of(const std::string& set, const std::string& member) {
  if (!utils::is_ipv4_member(member)) return false;
  RunOptions quiet;
  quiet.out = Stream::discard;
  quiet.err = Stream::discard;
  return filter::test_member(set, member).run(quiet).ok();
}

// A whole number as text: optional blanks around, an optional sign, digits.
std::int64_t whole_number(const std::optional<std::string>& value, const char* field) {
  if (!value) throw ValidationError(field, "field required");
  std::string_view digits = text::trim(*value);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw ValidationError(field, "is not a whole number: " + quoted(*value));
  std::int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw ValidationError(field, "is not a whole number: " + quoted(*value));
    if (number > (INT64_MAX - (c - '0')) / 10) throw ValidationError(field, "is too large: " + quoted(*value));
    number = number * 10 + (c - '0');
  }
  return negative ? -number : number;
}

std::string network_protocol(const std::optional<std::string>& value) {
  if (value && (*value == "v4only" || *value == "v6only" || *value == "both")) return *value;
  return "v4only";
}

// The stored record of a new peer, keys in the order of the peer list file.
// Every conversion happens here, before anything is written.
Json new_record(const models::AddPeer& aps, const std::vector<std::string>& addresses) {
  std::int64_t oid = whole_number(aps.oid, "oid");
  if (!aps.port) throw ValidationError("port", "field required");
  std::optional<int> port = utils::read_port(*aps.port);
  if (!port) throw ValidationError("port", "is not a port from 1 to 65535: " + quoted(*aps.port));
  Json record = Json::object();
  record["oid"] = oid;
  record["name"] = optional_text(aps.name);
  record["ips"] = addresses;
  record["host"] = optional_text(aps.host);
  record["port"] = *port;
  record["peering"] = "WAITING_PEER";
  record["token"] = Utils::token_generator(40);
  record["network_protocol"] = network_protocol(aps.networkProtocol);
  return record;
}

// An address list as the removal message shows it: in brackets, each text
// quoted as "['10.0.0.1', '10.0.0.2']", control characters escaped so the
// message stays one line.
std::string address_list_text(const std::vector<std::string>& ips) {
  std::string text = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) text += ", ";
    const std::string shown = printable(ips[i]);
    const bool double_quoted = shown.find('\'') != std::string::npos && shown.find('"') == std::string::npos;
    const char quote = double_quoted ? '"' : '\'';
    text += quote;
    for (char c : shown) {
      if (c == quote) text += '\\';
      text += c;
    }
    text += quote;
  }
  return text + "]";
}

}  // namespace

RegularPeersController::RegularPeersController(utils::ModeValue mode, LoaderPtr kelbrin) {
  this->mode = std::move(mode);
  vesmark = CommonController::create(this->mode, std::move(kelbrin));
}

const std::string& RegularPeersController::peer_set() const {
  static const std::string set = "peers";
  return set;
}

Json RegularPeersController::get_peers() {
  try {
    Json peers = PeerList().read_parsed();
    if (!utils::is_array_of_objects(peers)) note_failure();
    return peers;
  } catch (const JsonError& e) {
    say_error(e.what());
    note_failure();
    return Json::array();
  }
}

Json RegularPeersController::one_peer(const std::string& token) {
  try {
    if (std::optional<Json> found = PeerList().find_by_token(Json(token))) return std::move(*found);
    return Json::object();
  } catch (const std::exception& e) {
    return failure_value(e);
  }
}

Json RegularPeersController::add_peer_method(const models::AddPeer& aps) {
  std::unique_ptr<BaseController> rules = CommonController::create(mode, nullptr);
  // The host's look-up changes nothing and may take long: it comes before
  // the change lock.
  const std::vector<std::string> addresses =
      aps.ips && !aps.ips->empty() ? *aps.ips : resolve_all(aps.host);

  // One change of the node from the list's read to the save: a deletion of
  // the new record waits for the admissions, and then undoes all of them.
  auto lock = lock_changes();
  const bool duplicate =
      PeerList().append_unless_host_listed(optional_text(aps.host), [&] { return new_record(aps, addresses); });
  for (const std::string& address : addresses) addpeer(aps, address);
  if (duplicate) return kDuplicateHost;
  // The registration stands whatever the save reports.
  ignore_failure(rules->save());
  return nullptr;
}

void RegularPeersController::addpeer(const models::AddPeer& aps, const std::string& host) {
  std::unique_ptr<BaseController> rules = CommonController::create(mode, nullptr);
  const std::string& set = peer_set();
  int created = filter::create_net_set(set).run().status;
  if (created != 0) {
    say_error("None");
    note_failure();
  } else if (!utils::is_ipv4_member(host) || filter::add_member(set, host, filter::IfUnchanged::fail).run().status != 0) {
    // The peer sets hold IPv4 addresses and networks only; anything else
    // (another family, a name, text that ipset would read as an option) is
    // refused as ipset would refuse it, without reaching ipset. An IPv6
    // address is only skipped, as the node manages IPv4 alone; anything
    // else is a failure of the admission.
    say_error("Não foi possível adicionar o host " + printable(host) + " ao ipset" + (set == "peers" ? "" : " " + set) + ".");
    if (!is_ipv6_member(host) && !member_of(set, host)) note_failure();
  }

  if (!aps.port) throw ValidationError("port", "field required");
  std::optional<int> port = utils::read_port(*aps.port);
  if (!port) {
    say_error("Porta inválida para o ipset " + set + ": " + quoted(*aps.port) + " (de 1 a 65535); nenhuma regra adicionada");
    return;
  }
  open_port_for_set(*rules, set, *port);
}

void RegularPeersController::ipset_delete_peers(const std::vector<std::string>& ips) {
  const std::string& set = peer_set();
  for (const std::string& ip : ips) {
    // Never a member (see removal_failure).
    if (!utils::is_ipv4_member(ip)) continue;
    filter::delete_member(set, ip, filter::IfUnchanged::fail).run_checked();
  }
}

bool RegularPeersController::remove_address(const std::string& ip) { return !removal_failure(ip); }

std::optional<Failure> RegularPeersController::removal_failure(const std::string& ip) {
  // A value that is not an IPv4 address or network was never a member of the
  // set (and text that ipset would read as an option never reaches it).
  if (!utils::is_ipv4_member(ip)) return std::nullopt;
  const std::vector<std::string> argv = filter::delete_member(peer_set(), ip, filter::IfUnchanged::succeed).argv();
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  return Failure(std::make_exception_ptr(CommandFailed::of(argv, result)));
}

Json RegularPeersController::delete_peer(const models::AddPeer& aps, LoaderPtr kelbrin) {
  try {
    std::unique_ptr<BaseController> rules = CommonController::create(mode, std::move(kelbrin));
    // One change of the node from the list's read to the save.
    auto lock = lock_changes();
    {
      const PeerList peers;
      // Every record is checked before anything changes.
      PeerList::Parting parting = peers.part_by_token(peers.read_for_change(), optional_text(aps.token));
      const std::vector<std::string>& still_listed = parting.still_listed;

      // The addresses leave first and the list follows: a list that cannot
      // be written (or a kill between the two) leaves the peer listed
      // without its addresses, closed, and the same deletion run again
      // finishes.
      std::vector<std::string> done;
      for (const auto& ips : parting.dropped) {
        std::optional<Failure> first;
        for (const std::string& ip : ips) {
          // "10.0.0.5" and "10.0.0.5/32" are one member, which stays while
          // a remaining record lists it in either form.
          if (utils::holds_member(still_listed, ip) || utils::holds_member(done, ip)) continue;
          done.push_back(ip);
          std::optional<Failure> why = removal_failure(ip);
          if (why && !first) first = std::move(why);
        }
        if (first) say_error("Erro ao remover o IP " + address_list_text(ips) + ": " + first->text());
      }
      peers.write_one_line(std::move(parting.remaining));
    }
    // The deletion stands whatever the save reports.
    ignore_failure(rules->save());
    return nullptr;
  } catch (const std::exception& e) {
    say_error(e.what());
    return failure_value(e);
  }
}

}  // namespace vorn::controllers::regular
