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

// The port of an option such as "dpt:80": the text between the first and
// the second colon.
std::string_view port_of(std::string_view option) {
  std::size_t first = option.find(':');
  std::size_t second = option.find(':', first + 1);
  return option.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of `text` separated by runs of white space, into `words`
// (cleared first; its storage is reused from line to line).
void split_words_into(std::string_view text, std::vector<std::string_view>& words) {
  words.clear();
  const char* at = text.data();
  const char* end = at + text.size();
  while (true) {
    while (at < end && is_blank(*at)) ++at;
    if (at == end) return;
    const char* start = at;
    while (at < end && !is_blank(*at)) ++at;
    words.emplace_back(start, static_cast<std::size_t>(at - start));
  }
}

}  // namespace

std::vector<RuleRow> parse_rule_listing(const std::string& listing) {
  // One pass over the text without a copy of any line: this listing is read
  // on every admission of a peer or an edge, and tables hold many rules.
  std::vector<RuleRow> rows;
  rows.reserve(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')));
  std::vector<std::string_view> f;
  f.reserve(32);
  std::string chain;
  bool heading_next = false;
  // A chain header stands at the start of the listing or after a blank
  // line; a comment ("/* ... */") may span lines, and nothing inside it is
  // a header or a rule.
  bool after_blank = true;
  bool in_comment = false;
  const std::string_view text = listing;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (in_comment) {
      if (line.find("*/") != std::string_view::npos) in_comment = false;
      continue;
    }
    if (line.empty()) {
      after_blank = true;
      continue;
    }
    const bool header_allowed = after_blank;
    after_blank = false;
    if (header_allowed && line.substr(0, 6) == "Chain ") {
      std::string_view rest = line.substr(6);
      chain = std::string(rest.substr(0, rest.find(" (")));
      heading_next = true;
      continue;
    }
    if (heading_next) {  // the column heading under each chain header
      heading_next = false;
      continue;
    }
    // The rule's own fields and options come before its comment.
    std::string_view fields = line;
    std::size_t comment = line.find("/*");
    if (comment != std::string_view::npos) {
      fields = line.substr(0, comment);
      in_comment = line.find("*/", comment + 2) == std::string_view::npos;
    }
    split_words_into(fields, f);
    if (f.size() < 10) continue;
    RuleRow& row = rows.emplace_back();
    row.num = f[0];
    row.packets = f[1];
    row.bytes = f[2];
    row.target = f[3];
    row.protocol = f[4];
    row.opt = f[5];
    row.iin = f[6] == "*" ? std::string_view("-") : f[6];
    row.iout = f[7] == "*" ? std::string_view("-") : f[7];
    row.src = f.size() > 11 && f[10] == "match-set" ? f[11] : f[8];
    row.dst = f[9];
    std::string_view srcport = "-", dstport = "-";
    for (std::size_t i = 10; i < f.size(); ++i) {
      if (f[i].find("dpt:") != std::string_view::npos) {
        dstport = port_of(f[i]);
      } else if (f[i].find("spt:") != std::string_view::npos) {
        srcport = port_of(f[i]);
      }
    }
    row.srcport = srcport;
    row.dstport = dstport;
    row.Chain = chain;
  }
  return rows;
}

BaseController::BaseController(utils::ModeValue mode, LoaderPtr kelbrin)
    : mode(std::move(mode)), kelbrin(std::move(kelbrin)) {}

void BaseController::reset() {
  const ModePair& pair = require_pair(mode);
  const std::string name_upper = upper(pair.mode);
  auto filter = lock_filter();
  say("Reiniciando regras para modo " + name_upper + "...");
  apply_template(Utils::load_config(pair.mode));
  say("Regras " + name_upper + " aplicadas com sucesso.");
}

std::string BaseController::add(const models::Iptables& item) {
  auto filter = lock_filter();
  auto [ok, message] = FirewallUtils::add_rule(item, true);
  return ok ? "success" : "Erro ao adicionar regra: " + message;
}

std::optional<Failure> BaseController::save() {
  // The rule files and the sets are saved from one state of the filter.
  auto filter = lock_filter();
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
    say(std::string("[ERRO] Falha ao salvar regras: ") + e.what());
    return Failure::current();
  }
}

bool BaseController::clear() {
  auto filter = lock_filter();
  return FirewallUtils::clear();
}

std::vector<RuleRow> BaseController::getTables() {
  std::string listing = run_output({"iptables", "-nvL", "-t", "filter", "--line-numbers"});
  check_utf8(listing, "iptables listing");
  return parse_rule_listing(listing);
}

std::optional<RuleRow> BaseController::one(const std::string& num) {
  std::vector<RuleRow> rows = getTables();
  if (num.empty()) return std::nullopt;
  for (auto& row : rows) {
    if (row.num == num) return std::move(row);
  }
  return std::nullopt;
}

namespace {

// Adds one configured address to its group of the document and to its set,
// saying so. A value that could be misread (an option, anything but an
// address or a host name) never reaches ipset. A document that cannot be
// updated (one that does not parse is never overwritten) is reported and
// the set is filled all the same: the running filter must not go without
// the address.
void add_address(const std::string& set, const std::string& ip, const std::string& mode_name,
                 const std::string& added) {
  if (!utils::is_address_or_host(ip)) {
    say("Endereço inválido ignorado: " + ip);
    return;
  }
  try {
    Utils::add_ip_to_ipset_json(set, ip, mode_name);
  } catch (const std::exception& e) {
    say("[ERRO] Falha ao atualizar o documento de " + set + ": " + e.what());
  }
  FirewallUtils::create_ipset(set, "hash:net", {ip});
  say(added + ip);
}

}  // namespace

std::optional<Failure> BaseController::load() {
  const ModePair& pair = require_pair(mode);
  const std::string& name = pair.mode;
  auto filter = lock_filter();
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
    say(std::string("[ERRO] Falha ao carregar: ") + e.what());
    return Failure::current();
  } catch (const std::exception& e) {
    say(std::string("[ERRO] Erro inesperado: ") + e.what());
    return Failure::current();
  }
}

}  // namespace vorn::controllers
