/*
 * Loads client addresses from the central service into the controller's peers and records the
 * outcome in a status file. A pass runs from the request through the update to the status write,
 * and its result tells the periodic worker whether to pause or to end. The stop event is shared by
 * the worker and the HTTP request, so setting it also cuts a request short. An empty address list
 * can mean a stop, a failed request or an answer without usable addresses; the pass looks at the
 * stop event to tell the first from the others.
 */
#include "vorn/workers/mirravel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/reporting.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::workers {

std::string CENTRAL = "https://central.example.com";
std::string CENTRAL_CA_FILE;

namespace {

using utils::Utils;

log::Logger& logger() { return log::Logger::get("vorn.workers.mirravel"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host name: dot-separated labels of letters, digits and inner hyphens, 1
// to 63 characters each, 253 at most, an optional final dot; the last label
// is not all digits (that would be an address in some other notation).
bool is_url_host_name(std::string_view name) {
  // The final dot goes before the length check, so it does not count towards the 253. A lone "."
  // becomes empty and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // An empty label catches a leading dot and doubled dots, as in "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

}  // namespace

bool is_central_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view into the URL is not.
    const std::string literal(rest.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    rest.remove_prefix(close + 1);
  } else {
    // Without a colon the whole rest is the host. A path or user name then fails the host check,
    // since neither "/" nor "@" may stand in a label.
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (!utils::Utils::is_valid_ipv4(std::string(host)) && !is_url_host_name(host)) return false;
    rest.remove_prefix(host.size());
  }
  if (rest.empty()) return true;
  // Only a port may follow the host: 1 to 65535.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.end(), is_digit)) return false;
  // At most five digits get here, so stoi sees 99999 at the highest and cannot overflow; the range
  // test then refuses 0 and 65536 upwards.
  const int port = std::stoi(std::string(rest));
  return port >= 1 && port <= 65535;
}

FetchClientAddresses::FetchClientAddresses()
    : endpoint_url(is_central_url(CENTRAL)
                       ? CENTRAL + "/api/monitoring/lastip"
                       : throw Error("the central service's address is not of the form https://HOST[:PORT]")),
      controller(std::make_unique<controllers::distribution::DistributionPeersController>(
          utils::ModeValue(std::string("distribution")), nullptr)),
      // After a pass that got no address the thread ends for good; the set
      // keeps its members.
      periodic_(stop_flag, kPause, logger(), [this] {
        // A failed pass also pauses, and so is tried again; a stopped one leaves it to the stop
        // event to end the loop.
        return run_pass() == Pass::no_address ? PeriodicWorker::Next::end : PeriodicWorker::Next::pause;
      }) {
  configure_worker_logging();
}

FetchClientAddresses::~FetchClientAddresses() = default;

void FetchClientAddresses::start_thread() { periodic_.start_thread(); }

void FetchClientAddresses::stop() { periodic_.stop(); }

void FetchClientAddresses::join() { periodic_.join(); }

void FetchClientAddresses::run() { periodic_.run(); }

std::vector<std::string> FetchClientAddresses::get_lastip() {
  std::string body;
  try {
    // The certificate file is read from the global at each request, whereas the URL was fixed at
    // construction.
    body = http::get({endpoint_url, {}, kRequestTimeout, CENTRAL_CA_FILE, &stop_flag});
  } catch (const http::RequestFailed& e) {
    // Ended by the stop event: no answer, and nothing to report.
    if (stop_flag.is_set()) return {};
    log::Logger::root().error("Erro ao consultar a central: " + printable(e.what()));
    return {};
  }
  // A body that is not JSON, or not of the expected form, fails the pass:
  // it is tried again after the pause.
  const Json answer = parse_json(body, "the central service's answer");
  if (!answer.is_object() || !answer.contains("data")) throw Error("the central service's answer has no data");
  const Json& data = answer["data"];
  if (!data.is_array()) throw Error("the central service's data is not a list");
  std::vector<std::string> addresses;
  for (const auto& entry : data) {
    // An entry without the key fails the whole pass, while one whose value is null or not IPv4 is
    // only skipped below. If all are skipped, the list is empty and the worker ends.
    if (!entry.is_object() || !entry.contains("last_ip"))
      throw Error("an entry of the central service's data has no last_ip");
    const Json& value = entry["last_ip"];
    if (value.is_string() && Utils::is_valid_ipv4(value.get<std::string>())) addresses.push_back(value.get<std::string>());
  }
  return addresses;
}

void FetchClientAddresses::logging_update(const std::string& date, const Json& response) {
  Json status = Json::object();
  status["date"] = date;
  status["response"] = response;
  replace_file(Utils::logpath + "/fetch_central_firewall.log", dump_indented(status, 2));
}

FetchClientAddresses::Pass FetchClientAddresses::run_pass() {
  try {
    // Taken once, so the console line and the status file show the same time however long the
    // request lasts.
    const std::string now = local_time("%d/%m/%Y - %H:%M");
    say("[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - " + now);
    const auto addresses = get_lastip();
    // A stop during the request ends the pass with nothing written.
    if (addresses.empty() && stop_flag.is_set()) return Pass::stopped;
    if (addresses.empty()) {
      logging_update(now, Json::array());
      log::Logger::root().error("Nao foi possivel obter a lista de IPs externos");
      return Pass::no_address;
    }
    say("[Distribution Monitor] Iniciando atualização dos endereços no firewall");
    // The update comes before the "OK": if it throws, the status file keeps what an earlier pass
    // wrote.
    controller->update_central_peers(addresses);
    logging_update(now, "OK");
    say("[Distribution Monitor] Verificação finalizada com sucesso.\n");
    return Pass::updated;
  } catch (...) {
    log_pass_failure(logger());
    return Pass::failed;
  }
}

}  // namespace vorn::workers
