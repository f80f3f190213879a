#include "vorn/controllers/distribution/daskmere.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "vorn/base/console.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/controllers/distribution/daskmere_listing_dialect.hpp"
#include "vorn/controllers/fenwold_rule_restore.hpp"
#include "vorn/controllers/fenwold_rule_rows.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::controllers::distribution {

using utils::Utils;

// ---------------------------------------------------------------------------
// Listing

std::vector<RuleRow> parse_distribution_listing(const std::string& listing) {
  return rows_of_listing(listing, DistributionListing{});
}

// ---------------------------------------------------------------------------
// The distribution document, read and checked whole before the reset changes
// anything.

namespace {

// A document value that the reset could not apply.
class DocumentError : public Error {
 public:
  using Error::Error;
};

// One opening of a group, ready for add(), or skipped with a printed reason.
struct Opening {
  models::Iptables rule;
  std::string shown_port;  // the entry's dstport as the failure message shows it
  std::optional<std::string> skipped;  // why no rule is made for it
};

struct Group {
  std::string name;
  bool is_public = false;
  std::string type;
  std::vector<std::string> members;  // for "hash:" and "list:set" types
  std::vector<Opening> openings;
  std::optional<std::string> skipped;  // why nothing is made for it (printed)
};

// A text for one printed line, quoted: document text never splits a line.
std::string in_quotes(const Json& value) { return dump_one_line(value); }

// A word that ipset or iptables would read as an option.
bool is_option_like(const std::string& value) { return !value.empty() && value.front() == '-'; }

// The array under `key` of `object`: none when missing, an error for
// anything that is not an array.
const Json* optional_array(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (!it->is_array()) throw DocumentError(where + "." + key + " is not a list");
  return &*it;
}

// `group` names the group in messages; `source` is the rule's source, empty
// for "public".
Opening read_opening(const Json& entry, const std::string& group, const std::string& source,
                     const std::string& where) {
  if (!entry.is_object()) throw DocumentError(where + " is not an object");
  Opening opening;
  models::Iptables& rule = opening.rule;
  for (const auto& [key, field] : {std::pair{"target", &rule.target}, std::pair{"protocol", &rule.protocol}}) {
    auto it = entry.find(key);
    if (it == entry.end()) throw DocumentError(where + "." + key + " is missing");
    try {
      record::read(*it, *field, where + "." + key);
    } catch (const ValidationError& e) {
      throw DocumentError(e.what());
    }
  }
  rule.src = source;
  auto port = entry.find("dstport");
  if (port == entry.end()) {
    opening.shown_port = "N/A";
  } else {
    opening.shown_port = scalar_text(*port);
    // A decimal port goes on in canonical decimal and any other scalar in
    // its text form ("ssh", "8000:8100", "True", "22.5"): iptables judges it,
    // and a refusal is the rule's own failure line. Only a list or an object
    // is skipped here; neither becomes a rule without a port match.
    utils::OpeningPort read = utils::read_opening_port(*port);
    if (read.kind == utils::OpeningPort::Kind::refused) {
      opening.skipped = "Porta inválida na regra " + group + ":" + in_quotes(*port) +
                        " (de 1 a 65535); regra ignorada";
    } else {
      rule.dstport = read.text;
    }
  }
  return opening;
}

// The group as the reset applies it; none for a group without a name, for
// which nothing at all is done.
std::optional<Group> read_group(const Json& value, const std::string& where) {
  if (!value.is_object()) throw DocumentError(where + " is not an object");
  auto name = value.find("name");
  if (name == value.end() || holds_nothing(*name)) return std::nullopt;
  Group group;
  if (!name->is_string()) throw DocumentError(where + ".name is neither empty nor a text");
  group.name = name->get<std::string>();
  group.is_public = group.name == "public";
  const std::string here = where + " (" + in_quotes(*name) + ")";
  if (!group.is_public) {
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) throw DocumentError(here + ".type is missing or not a text");
    group.type = type->get<std::string>();
    const bool has_members = group.type.rfind("hash:", 0) == 0 || group.type == "list:set";
    if (has_members) {
      if (const Json* values = optional_array(value, "values", here)) {
        for (std::size_t i = 0; i < values->size(); ++i) {
          const Json& member = (*values)[i];
          if (!member.is_string())
            throw DocumentError(here + ".values[" + std::to_string(i) + "] is not a text");
          group.members.push_back(member.get<std::string>());
        }
      }
    }
    if (is_option_like(group.name) || is_option_like(group.type))
      group.skipped = "Grupo ignorado, nome ou tipo inválido: " + in_quotes(*name);
  }
  if (const Json* ssh = optional_array(value, "ssh", here)) {
    const std::string source = group.is_public ? "" : group.name;
    for (std::size_t i = 0; i < ssh->size(); ++i)
      group.openings.push_back(
          read_opening((*ssh)[i], group.name, source, here + ".ssh[" + std::to_string(i) + "]"));
  }
  return group;
}

std::vector<Group> read_document(const Json& config) {
  if (!config.is_object()) throw DocumentError("the document is not an object");
  std::vector<Group> groups;
  const Json* list = optional_array(config, "list", "the document");
  if (!list) return groups;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (auto group = read_group((*list)[i], "list[" + std::to_string(i) + "]")) groups.push_back(std::move(*group));
  }
  return groups;
}

// Runs one command of the reset with its output dropped and its exit status
// ignored; only a program that cannot be started raises.
void run_dropped(const filter::Command& command) {
  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::discard;
  command.run(options);
}

// ---------------------------------------------------------------------------
// Steps of the reset

// The document, or the empty one when the file is missing or is not JSON
// text, with the reason in `load_failure`. A file that exists but cannot be
// read raises.
Json read_distribution_config(std::optional<std::string>& load_failure) {
  const std::string& path = Utils::ipsetdistribution;
  try {
    return parse_json(read_file(path), path);
  } catch (const FileError& e) {
    if (e.error_number() != ENOENT) throw;
    load_failure = e.what();
  } catch (const DecodeError& e) {
    load_failure = e.what();
  } catch (const JsonError& e) {
    load_failure = e.what();
  }
  return utils::empty_document();
}

void flush_tables() {
  for (const char* table : {"filter", "nat", "mangle"}) run_dropped(filter::flush_rules(table));
}

void apply_basic_rules() {
  for (const auto& rule : filter::basic_accept_rules()) run_dropped(filter::append(rule));
}

// Makes and fills the group's set and appends its port rules through `rules`.
void apply_group(DistributionController& rules, const Group& group) {
  if (group.skipped) {
    say_warning(*group.skipped);
    note_failure();
    return;
  }
  if (!group.is_public) {
    run_dropped(filter::create_set(group.name, group.type));
    for (const std::string& member : group.members) {
      if (is_option_like(member)) {
        say_warning("Membro ignorado em " + group.name + ": " + in_quotes(member));
        continue;
      }
      run_dropped(filter::add_member(group.name, member, filter::IfUnchanged::succeed));
    }
  }
  for (const Opening& opening : group.openings) {
    if (opening.skipped) {
      say_warning(*opening.skipped);
      note_failure();
      continue;
    }
    std::string result = rules.add(opening.rule);
    if (result != "success") {
      say_error("Erro ao aplicar regra " + group.name + ":" + opening.shown_port + " - " + result);
      note_failure();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The controller

DistributionController::DistributionController(utils::ModeValue mode, LoaderPtr kelbrin)
    : BaseController(std::move(mode), kelbrin), edge_peer_loader(std::move(kelbrin)) {}

std::vector<RuleRow> DistributionController::getTables() { return parse_distribution_listing(read_filter_listing()); }

std::string DistributionController::tables_one_line() { return filter_table_one_line(DistributionListing{}); }

std::string DistributionController::add(const models::Iptables& item) {
  try {
    const std::pair<const char*, const std::string*> fields[] = {
        {"target", &item.target}, {"protocol", &item.protocol}, {"iin", &item.iin},
        {"src", &item.src},       {"srcport", &item.srcport},   {"dst", &item.dst},
        {"dstport", &item.dstport}};
    for (const auto& [field, value] : fields) {
      if (is_option_like(*value)) throw ValidationError(field, "must not begin with '-': " + in_quotes(*value));
    }
    // A "public" source is any source.
    const filter::Command command = filter::append(filter::Rule{
        .protocol = item.protocol, .in_interface = item.iin,
        .source = filter::Peer::from_text(item.src == "public" ? "" : item.src),
        .destination = filter::Peer::from_text(item.dst), .source_port = item.srcport,
        .destination_port = item.dstport, .target = item.target, .tag = filter::kBuilderTag});

    RunOptions options;
    options.out = Stream::capture;
    options.err = Stream::capture;
    auto lock = lock_changes();
    RunResult result = command.run(options);
    if (result.ok()) return "success";
    return "Erro iptables: " + result.err;
  } catch (const std::exception& e) {
    return std::string("Exceção: ") + e.what();
  }
}

void DistributionController::reset() {
  auto lock = lock_changes();

  // The document is read and checked before the first change: one that a
  // step could not apply leaves the filter as it is.
  std::optional<std::string> load_failure;
  Json config = read_distribution_config(load_failure);
  std::vector<Group> groups;
  try {
    groups = read_document(config);
  } catch (const DocumentError& e) {
    throw DistributionDocumentError(std::string("Documento ipset-distribution não aplicado, filtro inalterado: ") +
                                    e.what());
  }

  // A reset that could not clear the filter, that went on with the empty
  // document, or one of whose groups or rules was not applied answers as
  // one that ran through, and notes the failure (failure_note.hpp).
  if (!clear()) {
    note_failure();
    return;
  }
  flush_tables();
  if (load_failure) {
    say_error("Erro ao carregar ipset-distribution: " + *load_failure);
    note_failure();
  }
  apply_basic_rules();
  for (const Group& group : groups) apply_group(*this, group);

  try {
    if (!edge_peer_loader) throw Error("no edge and peer loader was given to this controller");
    edge_peer_loader->kelbrin(mode);
  } catch (const std::exception& e) {
    say_error(std::string("Erro ao carregar edges/peers: ") + e.what());
  }

  try {
    Utils::policies_patterns();
  } catch (const std::exception& e) {
    say_error(std::string("Erro ao aplicar políticas: ") + e.what());
  }
}

std::optional<RuleRow> DistributionController::one(const std::string& number) {
  for (RuleRow& row : DistributionController::getTables()) {
    if (row.num == number) return std::move(row);
  }
  return std::nullopt;
}

std::optional<Failure> DistributionController::load_iptables_rules(const std::vector<std::string>& rules) {
  return restore_rule_lines(rules);
}

std::optional<Failure> DistributionController::save() {
  const std::vector<std::string> argv = {"sh", Utils::iptablessave};
  auto lock = lock_changes();
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  return Failure(std::make_exception_ptr(CommandFailed::of(argv, result)));
}

}  // namespace vorn::controllers::distribution
