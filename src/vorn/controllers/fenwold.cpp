#include "vorn/controllers/fenwold.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/firewall_utils.hpp"
#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/text.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"
#include "vorn/filter/commands.hpp"

namespace vorn::controllers {

using utils::FirewallUtils;
using utils::ModePair;
using utils::Utils;

namespace {

// The operations that need the origin address take the mode as a pair.
const ModePair& require_pair(const utils::ModeValue& mode) {
  if (const auto* pair = std::get_if<ModePair>(&mode)) return *pair;
  throw ValidationError("mode", "a (mode, origin) pair is required, got the mode name '" +
                                    std::get<std::string>(mode) + "'");
}

bool is_address(const std::string& value) {
  return !value.empty() && value != "null" && value != "127.0.0.1";
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The five template calls in one bracket: the filter changes only when all
// of them went through, in one step, and otherwise stays as it was.
void apply_template(const Json& config) {
  FirewallUtils::Transaction transaction;
  FirewallUtils::clear();
  FirewallUtils::load_ipsets(config);
  FirewallUtils::apply_defaults();
  FirewallUtils::apply_rules(config);
  FirewallUtils::apply_policies();
  transaction.commit();
}

}  // namespace

std::vector<RuleRow> parse_rule_listing(const std::string& listing) { return rows_of_listing(listing); }

const std::vector<std::string> kFilterListing = filter::list_rules().argv();

std::string read_filter_listing() {
  std::string listing = run_output(kFilterListing);
  check_utf8(listing, "iptables listing");
  return listing;
}

BaseController::BaseController(utils::ModeValue mode, LoaderPtr kelbrin)
    : mode(std::move(mode)), kelbrin(std::move(kelbrin)) {}

void BaseController::reset() {
  const ModePair& pair = require_pair(mode);
  const std::string name_upper = upper(pair.mode);
  auto filter = lock_changes();
  say("Reiniciando regras para modo " + name_upper + "...");
  apply_template(Utils::load_config(pair.mode));
  say("Regras " + name_upper + " aplicadas com sucesso.");
}

std::string BaseController::add(const models::Iptables& item) {
  auto filter = lock_changes();
  auto [ok, message] = FirewallUtils::add_rule(item, true);
  return ok ? "success" : "Erro ao adicionar regra: " + message;
}

std::optional<Failure> BaseController::save() {
  // The rule files and the sets are saved from one state of the filter.
  auto filter = lock_changes();
  try {
    Utils::save_filtered_rules("vorn-default", "default.rules", "Regras default");
    Utils::save_filtered_rules("vorn-user", "user.rules", "Regras customizadas");
    std::string combined = "*filter\n";
    for (const char* file : {"default.rules", "user.rules"}) {
      std::string body = Utils::read_and_clean(file);
      if (!body.empty()) combined += body + "\n";
    }
    combined += "COMMIT\n";
    replace_file(Utils::iptablerules, combined);
    say("[INFO] Regras salvas com sucesso");
    Utils::save_ipsets();
    say("[INFO] IPSets salvos em ipset.sets");
    return std::nullopt;
  } catch (const std::exception& e) {
    say_error(std::string("[ERRO] Falha ao salvar regras: ") + e.what());
    return Failure::current();
  }
}

bool BaseController::clear() {
  auto filter = lock_changes();
  return FirewallUtils::clear();
}

std::vector<RuleRow> BaseController::getTables() { return parse_rule_listing(read_filter_listing()); }

std::optional<RuleRow> BaseController::one(const std::string& num) {
  std::vector<RuleRow> rows = getTables();
  if (num.empty()) return std::nullopt;
  for (auto& row : rows) {
    if (row.num == num) return std::move(row);
  }
  return std::nullopt;
}

namespace {

// Adds one configured address to its group of the document, then to its
// set, saying so. A value that could be misread (an option, anything but an
// address or a host name) never reaches ipset. A document that cannot take
// the address (one that does not parse, which is never overwritten, or one
// of another shape) fails the load here, before the set is touched.
void add_address(const std::string& set, const std::string& ip, const std::string& mode_name,
                 const std::string& added) {
  if (!utils::is_address_or_host(ip)) {
    say_warning("Endereço inválido ignorado: " + ip);
    return;
  }
  Utils::add_ip_to_ipset_json(set, ip, mode_name);
  FirewallUtils::create_ipset(set, "hash:net", {ip});
  say(added + ip);
}

}  // namespace

std::optional<Failure> BaseController::load() {
  const ModePair& pair = require_pair(mode);
  const std::string& name = pair.mode;
  auto filter = lock_changes();
  try {
    say("[INFO] Carregando template " + name + "...");
    apply_template(Utils::load_config(name));
    say("[INFO] Regras padrão para " + name + " aplicadas");

    std::string vod_ip = Utils::get_vod_ip(name);
    if (is_address(vod_ip) && !Utils::check_vod(vod_ip)) add_address("vod", vod_ip, name, "[INFO] VOD adicionada: ");
    if (is_address(pair.origin)) add_address("origin", pair.origin, name, "[INFO] Origin adicionada: ");
    Utils::load_user_rules();
    say("[SUCCESS] Regras carregadas com sucesso.");
    return std::nullopt;
  } catch (const CommandFailed& e) {
    say_error(std::string("[ERRO] Falha ao carregar: ") + e.what());
    return Failure::current();
  } catch (const std::exception& e) {
    say_error(std::string("[ERRO] Erro inesperado: ") + e.what());
    return Failure::current();
  }
}

}  // namespace vorn::controllers
