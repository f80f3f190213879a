#include "vorn/workers/mirravel.hpp"

#include <mutex>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::workers {

std::string CENTRAL = "https://central.example.com";
std::string CENTRAL_CA_FILE;

namespace {

using utils::Utils;

log::Logger& logger() { return log::Logger::get("vorn.workers.mirravel"); }

}  // namespace

FetchClientAddresses::FetchClientAddresses()
    : endpoint_url(CENTRAL + "/api/monitoring/lastip"),
      controller(std::make_unique<controllers::distribution::DistributionPeersController>(
          utils::ModeValue(std::string("distribution")), nullptr)) {
  configure_worker_logging();
}

FetchClientAddresses::~FetchClientAddresses() {
  stop();
  join();
}

void FetchClientAddresses::start_thread() { thread_.start([this] { run(); }); }

void FetchClientAddresses::stop() { stop_flag.set(); }

void FetchClientAddresses::join() { thread_.join(); }

std::vector<std::string> FetchClientAddresses::get_lastip() {
  std::string body;
  try {
    body = http::get({endpoint_url, {}, kRequestTimeout, CENTRAL_CA_FILE});
  } catch (const http::RequestFailed& e) {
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
    const std::string now = local_time("%d/%m/%Y - %H:%M");
    say("[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - " + now);
    const auto addresses = get_lastip();
    if (addresses.empty()) {
      logging_update(now, Json::array());
      log::Logger::root().error("Nao foi possivel obter a lista de IPs externos");
      return Pass::no_address;
    }
    say("[Distribution Monitor] Iniciando atualização dos endereços no firewall");
    controller->update_central_peers(addresses);
    logging_update(now, "OK");
    say("[Distribution Monitor] Verificação finalizada com sucesso.\n");
    return Pass::updated;
  } catch (...) {
    logger().error("Error in processing loop: " + printable(describe(std::current_exception())));
    return Pass::failed;
  }
}

void FetchClientAddresses::run() {
  while (!stop_flag.is_set()) {
    // After a pass that got no address the thread ends for good; the set
    // keeps its members.
    if (run_pass() == Pass::no_address) return;
    stop_flag.wait(kPause);
  }
}

}  // namespace vorn::workers
