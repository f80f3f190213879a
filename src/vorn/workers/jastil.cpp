#include "vorn/workers/jastil.hpp"

#include <algorithm>
#include <regex>
#include <mutex>
#include <optional>
#include <set>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/reporting.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/controllers/yorvast.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/utils/brambel_peer_list.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::workers {

namespace {

using utils::PeerList;

log::Logger& logger() { return log::Logger::get("vorn.workers.jastil"); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + printable(items[i]);
  return out;
}

std::string text_of(const Json& host) { return host.is_string() ? host.get<std::string>() : host.dump(); }

}  // namespace

PeerFQDN::PeerFQDN(const utils::ModeValue& mode)
    : kelbrin(utils::LoadEdgesAndPeers::create(mode)),
      controller(controllers::PeersController::create(mode, kelbrin)),
      periodic_(stop_flag, kPause, logger(), [this] {
        process_file();
        return PeriodicWorker::Next::pause;
      }) {
  configure_worker_logging();
  _init_changes();
}

PeerFQDN::~PeerFQDN() = default;

void PeerFQDN::_init_changes() { changes = PeerChanges{}; }

void PeerFQDN::start_thread() { periodic_.start_thread(); }

void PeerFQDN::stop() { periodic_.stop(); }

void PeerFQDN::join() { periodic_.join(); }

void PeerFQDN::run() { periodic_.run(); }

void PeerFQDN::print_summary() {
  const std::string now = local_time("%d/%m/%Y - %H:%M");
  say("\n\n*** Inicio da rotina de validação dos peers - " + now + " ***");
  if (!changes.updated.empty()) {
    say("Peers Atualizados:\n");
    for (const auto& change : changes.updated) {
      say("Host: " + printable(change.host));
      say("    IPs Antigos:        " + joined(change.old_ips));
      say("    IPs Novos:          " + joined(change.new_ips));
    }
  }
  if (!changes.unchanged.empty()) {
    say("\nPeers sem alterações:");
    for (const auto& host : changes.unchanged)
      say("    " + (host.is_null() ? std::string("None") : printable(text_of(host))));
  }
  say("\n\n*** Validação dos peers finalizada ***\n\n");
}

bool PeerFQDN::is_fqdn(const Json& hostname) {
  if (hostname.is_null()) return false;
  if (!hostname.is_string()) throw ValidationError("host", "the host is not a text");
  const std::string name = hostname.get<std::string>();
  if (name.empty()) return false;
  static const std::regex dotted(R"(^(\d+\.){3}\d+$)");
  if (std::regex_match(name, dotted)) return false;
  return utils::is_domain_name(name);
}

std::chrono::milliseconds PeerFQDN::lookup_timeout{10000};

std::vector<std::string> PeerFQDN::resolve_dns(const std::string& hostname) {
  // IPv4 answers of the system resolver, /etc/hosts included, within the
  // bound; a stop gives the look-up up at once.
  const utils::NameLookup found = utils::lookup_ipv4(hostname, lookup_timeout, &stop_flag);
  if (found.stopped) return {};
  if (!found.error.empty()) {
    logger().error("DNS resolution failed for " + printable(hostname) + ": " + found.error);
    return {};
  }
  return found.addresses;
}

Json PeerFQDN::update_peer_ips(Json peer, const std::vector<std::string>& resolved_ips) {
  const std::vector<std::string> old_ips = PeerList::stored_addresses(peer);
  const Json host = PeerList::host_entry(peer);  // a copy: adding the addresses may move the members
  if (resolved_ips.empty()) {
    logger().warning("No IPs resolved for " + printable(text_of(host)));
    return peer;
  }
  const std::set<std::string> old_set(old_ips.begin(), old_ips.end());
  const std::set<std::string> new_set(resolved_ips.begin(), resolved_ips.end());
  if (old_set != new_set) {
    PeerList::set_addresses(peer, resolved_ips);
    changes.updated.push_back({text_of(host), old_ips, resolved_ips});
  } else {
    changes.unchanged.push_back(host);
  }
  return peer;
}

bool PeerFQDN::check_port(const std::string& ip, int port, int timeout) {
  if (port < 0 || port > 65535) return false;
  return utils::probe_tcp(ip, static_cast<std::uint16_t>(port), std::chrono::seconds(timeout)).connected;
}

void PeerFQDN::apply_change(const PeerIpChange& change, const Json& entry, const Json& new_list,
                            std::size_t index) {
  models::AddPeer record = models::AddPeer::from(entry);
  // A peer without a port gets its addresses and no rule: addpeer refuses
  // to open anything for a port it cannot read.
  if (!record.port) record.port = "";
  // A set that does not exist holds none of the old addresses: it is made
  // first, as the additions would make it, so that removing from it works.
  const std::string& set = controller->peer_set();
  filter::create_net_set(set).run();
  for (const auto& ip : change.old_ips) {
    // Addresses that another peer still lists stay in the set.
    if (utils::holds_member(change.new_ips, ip) || PeerList::listed_by_another(new_list, index, ip)) continue;
    if (!controller->remove_address(ip))
      throw Error("cannot remove " + printable(ip) + " from the set " + set);
  }
  for (const auto& ip : change.new_ips) {
    if (!utils::holds_member(change.old_ips, ip)) controller->addpeer(record, ip);
  }
}

void PeerFQDN::process_file() {
  try {
    _init_changes();
    // The file is replaced whole by every writer, so it is read without the
    // lock: no lock is held across the look-ups.
    const PeerList peers;
    const Json stored = peers.read_for_check();

    Json new_list = Json::array();
    // Where each entry of changes.updated stands in the list.
    std::vector<std::size_t> changed_at;
    for (const auto& entry : stored) {
      peers.check_entry(entry);
      const Json* host = PeerList::host_of(entry);
      if (host && is_fqdn(*host)) {
        const auto resolved = resolve_dns(host->get<std::string>());
        // A stop ends the pass here, before the report and before any
        // change.
        if (stop_flag.is_set()) return;
        const std::size_t before = changes.updated.size();
        new_list.push_back(update_peer_ips(entry, resolved));
        if (changes.updated.size() > before) changed_at.push_back(new_list.size() - 1);
      } else {
        new_list.push_back(entry);
        changes.unchanged.push_back(host ? *host : Json("unknown"));
      }
    }

    print_summary();

    if (changes.updated.empty()) {
      say("Sem alterações - Arquivo peers.json inalterado.");
      return;
    }
    // The look-ups took their time, and requests may have changed the list
    // meanwhile: every change is made against the list as it stands now,
    // in one change of the node up to the rewrite. A change
    // goes to the entry it was made for only while a request has neither
    // changed nor removed that entry, and an old address stays while any
    // other current record lists it.
    auto lock = lock_changes();
    const Json current = peers.read_for_check();
    Json next = current;
    // Where the entry of each change stands in the current list, if it does.
    std::vector<std::optional<std::size_t>> current_at(changes.updated.size());
    std::vector<bool> taken(current.size(), false);
    for (std::size_t k = 0; k < changes.updated.size(); ++k) {
      const std::size_t index = changed_at[k];
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (taken[i] || current[i] != stored[index]) continue;
        next[i] = new_list[index];
        taken[i] = true;
        current_at[k] = i;
        break;
      }
    }
    // Each change is applied on its own; one that fails keeps its stored
    // addresses in the file, so the next pass tries it again.
    std::vector<std::string> failures;
    Json written = current;
    bool applied = false;
    for (std::size_t k = 0; k < changes.updated.size(); ++k) {
      if (!current_at[k]) continue;
      const std::size_t i = *current_at[k];
      const PeerIpChange& change = changes.updated[k];
      try {
        apply_change(change, next[i], next, i);
        written[i] = next[i];
        applied = true;
      } catch (const std::exception& e) {
        failures.push_back(printable(change.host) + ": " + printable(e.what()));
      }
    }
    if (applied) peers.write_indented(written);
    if (!failures.empty()) {
      std::string text = "peer changes not applied: ";
      for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
      throw Error(text);
    }
  } catch (const RunStopped&) {
    // A stop ended a tool run or the wait for the lock: the pass ends there,
    // as after a kill, and that is no failure.
    throw;
  } catch (...) {
    logger().error("Error processing file: " + printable(describe(std::current_exception())));
    throw;
  }
}

}  // namespace vorn::workers
