// vorn-host: the node's rules, through the rules controller of its mode, and
// the utilities that the host calls directly.
#include "platform/host/host.hpp"
#include "vorn/controllers/distribution/daskmere.hpp"
#include "vorn/controllers/regular/orvinde.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"
#include "vorn/controllers/vesmark.hpp"
#include "vorn/models/sarnwick.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace vorn::host {
namespace {

using controllers::BaseController;
using controllers::CommonController;
using utils::Utils;

Json of(const std::optional<controllers::RuleRow>& row) {
  if (!row) return nullptr;
  return row->dict();
}

// The loader for the node's mode: the distribution reset re-applies the
// engine's edge and peer lists through it.
std::unique_ptr<BaseController> rules(const Call& call) {
  return CommonController::create(call.mode, utils::LoadEdgesAndPeers::create(call.mode));
}

// The rule lines of a restore: a JSON array of texts.
std::vector<std::string> rule_lines(const Json& value) { return texts(value, "rules"); }

Json restore(const Call& call) {
  std::vector<std::string> lines = rule_lines(call.json(0));
  std::unique_ptr<BaseController> controller = rules(call);
  if (auto* regular = dynamic_cast<controllers::regular::RegularController*>(controller.get()))
    return host::of(regular->load_iptables_rules(lines));
  if (auto* distribution = dynamic_cast<controllers::distribution::DistributionController*>(controller.get()))
    return host::of(distribution->load_iptables_rules(lines));
  throw HttpError(422, "rules restore is not served on a node in the mode '" + call.mode.mode +
                           "': its rules controller restores no rule lines");
}

const Commands registered({
    {"mode", true, {},
     {"The node's mode and origin address, from the engine file.", "",
      "[\"MODE\", \"ORIGIN\"]: the last mode and origin lines of /usr/local/etc/qor/engine.yml, or\n"
      "[\"vod\", ORIGIN] when only /usr/local/etc/vod/engine.yml is there. [\"\", \"\"] when no file\n"
      "gives a mode: a file of five lines or fewer gives none; when neither file is there,\n"
      "they are looked for ten times, five seconds apart, before this answer.",
      ""},
     [](const Call& c) { return Json::array({c.mode.mode, c.mode.origin}); }},
    {"firewall-status", false, {},
     {"Whether /etc/vorn-net-firewall.yml switches the firewall on.", "",
      "The line \"status-on\", then true, when the text after the file's first \": \" is exactly\n"
      "\"on\"; else the line \"status-off\", then false (a missing file included).",
      ""},
     [](const Call&) { return Json(Utils::check_firewall_status()); }},
    {"new-client", false, {},
     {"Whether the node has no saved firewall state yet.", "",
      "true when /usr/local/etc/vorn/ipset.sets or /usr/local/etc/vorn/iptables.rules is\n"
      "missing, or both are empty; else false.",
      ""},
     [](const Call&) { return Json(Utils::check_new_client()); }},
    {"add-edges-json", false, {},
     {"Creates the engine's edge list as [] when it is missing.", "",
      "null, after \"Arquivo edges.json criado e conteúdo adicionado com sucesso.\" when it wrote\n"
      "[] there, \"edges.json encontrado.\" when something is there already (left as it is), or\n"
      "\"Ocorreu um erro: ...\" when it could not be written.",
      ""},
     [](const Call&) { Utils::addEdgesJson(); return Json(nullptr); }},
    {"rules load", true, {},
     {"Applies the rule template, the VOD and origin addresses, the user rules.", "",
      "null after \"[SUCCESS] Regras carregadas com sucesso.\"; {\"error\": TEXT} when a step failed\n"
      "(the steps after it do not run). The template clears the filter, creates the sets of\n"
      "the mode's document, accepts loopback and replies, adds the document's openings and\n"
      "drops the rest of INPUT and FORWARD. Without a readable document it opens nothing:\n"
      "the node is closed, SSH included.",
      ""},
     [](const Call& c) { return host::of(rules(c)->load()); }},
    {"rules reset", true, {},
     {"Applies the template again (distribution: the distribution reset).", "",
      "null. A distribution node flushes its tables, rebuilds the filter from\n"
      "/etc/vorn-net-firewall/ipset-distribution.json and puts the engine's edges and peers\n"
      "back into their sets; any other node applies its rule template alone (no VOD, origin\n"
      "or user rules).",
      ""},
     [](const Call& c) { rules(c)->reset(); return Json(nullptr); }},
    {"rules clear", true, {},
     {"Clears the filter: no rule, every policy ACCEPT; the node is open.", "",
      "true when the filter was cleared, else false.",
      ""},
     [](const Call& c) { return Json(rules(c)->clear()); }},
    {"rules add", true, {kJsonArgument},
     {"Appends a user rule to INPUT (tagged vorn-user; rules save keeps it).",
      "JSON  a filter rule: \"target\", \"protocol\", \"iin\", \"src\", \"srcport\", \"iout\", \"dst\",\n"
      "      \"dstport\", every one a text (\"\" for none)",
      "\"success\"; when iptables refuses the rule, its message after the node's own\n"
      "\"Erro ao adicionar regra: \" (\"Erro iptables: \" on a distribution node).",
      "'{\"target\": \"ACCEPT\", \"protocol\": \"tcp\", \"iin\": \"\", \"src\": \"198.51.100.0/24\", \"srcport\": \"\", "
      "\"iout\": \"\", \"dst\": \"\", \"dstport\": \"8080\"}'"},
     [](const Call& c) { return Json(rules(c)->add(models::Iptables::from(c.json(0)))); },
     [](const Call& c) { models::Iptables::from(c.json(0)); }},
    {"rules save", true, {},
     {"Saves the rules and sets under /usr/local/etc/vorn.", "",
      "null; {\"error\": TEXT} when a file could not be written or a tool failed. It writes\n"
      "default.rules, user.rules, iptables.rules and ipset.sets; a distribution node runs\n"
      "sh /etc/vorn-net-firewall/scripts/iptables-save.sh instead.",
      ""},
     [](const Call& c) { return host::of(rules(c)->save()); }},
    {"rules tables", true, {},
     {"Lists the filter table.", "",
      "[ROW, ...]: one object per rule of each chain, with \"num\", \"packets\", \"bytes\",\n"
      "\"target\", \"protocol\", \"opt\", \"iin\", \"iout\", \"src\", \"dst\", \"srcport\", \"dstport\",\n"
      "\"Level\", \"Custom\" and \"Chain\".",
      ""},
     nullptr, nullptr,
     [](const Call& c) {
       std::unique_ptr<BaseController> controller = rules(c);
       // A distribution node lists in its own dialect, the others in the
       // base's; both are written out while iptables prints the listing.
       if (auto* distribution = dynamic_cast<controllers::distribution::DistributionController*>(controller.get()))
         return distribution->tables_one_line();
       return controllers::filter_table_one_line();
     }},
    {"rules one", true, {kNumberArgument},
     {"One rule of the filter table, by its number.", "NUM  the rule's number in its chain, a whole number",
      "The first row of the listing (INPUT comes first) with that number, as rules tables\n"
      "gives it; null when there is none.",
      "1"},
     [](const Call& c) { return of(rules(c)->one(c.argument())); }},
    {"rules restore", true, {kJsonArgument},
     {"Hands rule lines to iptables-restore: the tables they name are replaced.",
      "JSON  an array of texts, the lines of an iptables-restore file",
      "null; {\"error\": TEXT} when iptables-restore refused them. Refused with 422 on a node\n"
      "whose rules controller restores no rule lines (vod).",
      "'[\"*filter\", \"-A INPUT -p tcp --dport 8080 -j ACCEPT\", \"COMMIT\"]'"},
     restore, [](const Call& c) { rule_lines(c.json(0)); }},
});

}  // namespace
}  // namespace vorn::host
