#include "vorn/controllers/distribution/daskmere.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/rule_restore.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/ports.hpp"

namespace vorn::controllers::distribution {

using utils::Utils;

// ---------------------------------------------------------------------------
// Listing

namespace {

// Byte length of the line boundary that starts at `p`, 0 when none does.
// "\r\n" is one boundary.
std::size_t line_boundary(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  switch (c) {
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
      return 1;
    case '\r':
      return p + 1 < end && p[1] == '\n' ? 2 : 1;
    case 0xc2:  // U+0085
      return p + 1 < end && static_cast<unsigned char>(p[1]) == 0x85 ? 2 : 0;
    case 0xe2:  // U+2028, U+2029
      return p + 2 < end && static_cast<unsigned char>(p[1]) == 0x80 &&
                     (static_cast<unsigned char>(p[2]) == 0xa8 || static_cast<unsigned char>(p[2]) == 0xa9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Byte length of the white-space character that starts at `p`, 0 when it is
// none: ASCII blanks and separators, and the Unicode spaces and line and
// paragraph separators.
std::size_t white_space(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) ? 1 : 0;
  const auto at = [&](std::size_t i) { return p + i < end ? static_cast<unsigned char>(p[i]) : 0u; };
  switch (c) {
    case 0xc2:  // U+0085, U+00A0
      return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;
    case 0xe1:  // U+1680
      return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;
    case 0xe2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (at(1) == 0x80) {
        const unsigned d = at(2);
        return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9f ? 3 : 0;
    case 0xe3:  // U+3000
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// The fields of one line, separated by runs of white space.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  const char* p = line.data();
  const char* end = p + line.size();
  const char* start = nullptr;
  while (p < end) {
    std::size_t blank = white_space(p, end);
    if (blank) {
      if (start) fields.emplace_back(start, static_cast<std::size_t>(p - start));
      start = nullptr;
      p += blank;
    } else {
      if (!start) start = p;
      ++p;
    }
  }
  if (start) fields.emplace_back(start, static_cast<std::size_t>(end - start));
}

// The port of an option such as "dpt:80": the text between the first and
// the second colon.
std::string port_of(std::string_view option) {
  std::size_t first = option.find(':');
  std::size_t second = option.find(':', first + 1);
  return std::string(option.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                 : second - first - 1));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<RuleRow> parse_distribution_listing(const std::string& listing) {
  std::vector<RuleRow> rows;
  // About one row a line: one allocation instead of a dozen growths.
  rows.reserve(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')));
  std::vector<std::string_view> f;
  std::string chain;
  bool in_chain = false;
  bool heading_next = false;
  // As in the regular listing: a chain header stands at the start of the
  // listing or after a blank line, and a comment ("/* ... */"), which may
  // span lines, holds neither a header nor a rule nor an option.
  bool after_blank = true;
  bool in_comment = false;
  const char* p = listing.data();
  const char* end = p + listing.size();
  while (p < end) {
    const char* start = p;
    std::size_t boundary = 0;
    while (p < end && (boundary = line_boundary(p, end)) == 0) ++p;
    std::string_view line(start, static_cast<std::size_t>(p - start));
    p += boundary;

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
    if (header_allowed && starts_with(line, "Chain ")) {
      std::string_view rest = line.substr(6);
      chain.assign(rest.substr(0, rest.find(" (")));
      in_chain = true;
      heading_next = true;
      continue;
    }
    if (!in_chain) continue;
    if (heading_next) {  // the column heading under each chain header
      heading_next = false;
      continue;
    }
    std::size_t comment = line.find("/*");
    if (comment != std::string_view::npos) {
      in_comment = line.find("*/", comment + 2) == std::string_view::npos;
      line = line.substr(0, comment);
    }
    split_fields(line, f);
    if (f.size() < 10) continue;
    RuleRow row;
    row.num = f[0];
    row.packets = f[1];
    row.bytes = f[2];
    row.target = f[3];
    row.protocol = f[4];
    row.opt = f[5];
    row.iin = f[6] == "*" ? std::string_view("-") : f[6];
    row.iout = f[7] == "*" ? std::string_view("-") : f[7];
    row.src = f[8];
    row.dst = f[9];
    row.srcport = "-";
    row.dstport = "-";
    if (f.size() > 11 && f[10] == "match-set") row.src = f[11];
    for (std::size_t i = 10; i < f.size(); ++i) {
      if (starts_with(f[i], "dpt:")) {
        row.dstport = port_of(f[i]);
      } else if (starts_with(f[i], "spt:")) {
        row.srcport = port_of(f[i]);
      }
    }
    row.Chain = chain;
    rows.push_back(std::move(row));
  }
  return rows;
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

// What the value looks like in a message: text as it is, other values as
// their JSON form, a missing one as "None" and booleans capitalised.
std::string shown(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Empty in the sense of "no name": null, false, 0, "", [] and {}.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();  // arrays and objects
}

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
    opening.shown_port = shown(*port);
    if (!utils::port_is_absent(*port)) {
      if (std::optional<int> number = utils::read_port(*port)) {
        rule.dstport = std::to_string(*number);
      } else {
        opening.skipped = "Porta inválida na regra " + group + ":" + in_quotes(*port) +
                          " (de 1 a 65535); regra ignorada";
      }
    }
  }
  return opening;
}

// The group as the reset applies it; none for a group without a name, for
// which nothing at all is done.
std::optional<Group> read_group(const Json& value, const std::string& where) {
  if (!value.is_object()) throw DocumentError(where + " is not an object");
  auto name = value.find("name");
  if (name == value.end() || is_empty_value(*name)) return std::nullopt;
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
void run_dropped(const std::vector<std::string>& argv) {
  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::discard;
  run(argv, options);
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
  for (const char* table : {"filter", "nat", "mangle"}) run_dropped({"iptables", "-t", table, "-F"});
}

void apply_basic_rules() {
  static const std::vector<std::vector<std::string>> rules = {
      {"iptables", "-A", "INPUT", "-m", "pkttype", "--pkt-type", "multicast", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "8", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-p", "ICMP", "--icmp-type", "11", "-j", "ACCEPT"},
      {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
  };
  for (const auto& rule : rules) run_dropped(rule);
}

// Makes and fills the group's set and appends its port rules through `rules`.
void apply_group(DistributionController& rules, const Group& group) {
  if (group.skipped) {
    say(*group.skipped);
    return;
  }
  if (!group.is_public) {
    run_dropped({"ipset", "create", group.name, group.type, "-exist"});
    for (const std::string& member : group.members) {
      if (is_option_like(member)) {
        say("Membro ignorado em " + group.name + ": " + in_quotes(member));
        continue;
      }
      run_dropped({"ipset", "add", group.name, member, "-exist"});
    }
  }
  for (const Opening& opening : group.openings) {
    if (opening.skipped) {
      say(*opening.skipped);
      continue;
    }
    std::string result = rules.add(opening.rule);
    if (result != "success")
      say("Erro ao aplicar regra " + group.name + ":" + opening.shown_port + " - " + result);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The controller

DistributionController::DistributionController(utils::ModeValue mode, LoaderPtr kelbrin)
    : BaseController(std::move(mode), kelbrin), edge_peer_loader(std::move(kelbrin)) {}

std::vector<RuleRow> DistributionController::getTables() {
  std::string listing = run_output({"iptables", "-nvL", "-t", "filter", "--line-numbers"});
  check_utf8(listing, "iptables listing");
  return parse_distribution_listing(listing);
}

std::string DistributionController::add(const models::Iptables& item) {
  try {
    const std::pair<const char*, const std::string*> fields[] = {
        {"target", &item.target}, {"protocol", &item.protocol}, {"iin", &item.iin},
        {"src", &item.src},       {"srcport", &item.srcport},   {"dst", &item.dst},
        {"dstport", &item.dstport}};
    for (const auto& [field, value] : fields) {
      if (is_option_like(*value)) throw ValidationError(field, "must not begin with '-': " + in_quotes(*value));
    }
    std::vector<std::string> argv = {"iptables", "-A", "INPUT", "-p", item.protocol};
    if (!item.iin.empty()) argv.insert(argv.end(), {"-i", item.iin});
    if (!item.src.empty() && item.src != "public") {
      std::vector<std::string> match = utils::peer_match(item.src, true);
      argv.insert(argv.end(), match.begin(), match.end());
    }
    std::vector<std::string> match = utils::peer_match(item.dst, false);
    argv.insert(argv.end(), match.begin(), match.end());
    if (!item.srcport.empty()) argv.insert(argv.end(), {"--sport", item.srcport});
    if (!item.dstport.empty()) argv.insert(argv.end(), {"--dport", item.dstport});
    argv.insert(argv.end(), {"-j", item.target, "-m", "comment", "--comment", "vorn"});

    RunOptions options;
    options.out = Stream::capture;
    options.err = Stream::capture;
    auto lock = lock_filter();
    RunResult result = run(argv, options);
    if (result.ok()) return "success";
    return "Erro iptables: " + result.err;
  } catch (const std::exception& e) {
    return std::string("Exceção: ") + e.what();
  }
}

void DistributionController::reset() {
  auto lock = lock_filter();

  // The document is read and checked before the first change: one that a
  // step could not apply leaves the filter as it is.
  std::optional<std::string> load_failure;
  Json config = read_distribution_config(load_failure);
  std::vector<Group> groups;
  try {
    groups = read_document(config);
  } catch (const DocumentError& e) {
    say(std::string("Documento ipset-distribution não aplicado, filtro inalterado: ") + e.what());
    return;
  }

  if (!clear()) return;
  flush_tables();
  if (load_failure) say("Erro ao carregar ipset-distribution: " + *load_failure);
  apply_basic_rules();
  for (const Group& group : groups) apply_group(*this, group);

  try {
    if (!edge_peer_loader) throw Error("no edge and peer loader was given to this controller");
    edge_peer_loader->kelbrin(mode);
  } catch (const std::exception& e) {
    say(std::string("Erro ao carregar edges/peers: ") + e.what());
  }

  try {
    Utils::policies_patterns();
  } catch (const std::exception& e) {
    say(std::string("Erro ao aplicar políticas: ") + e.what());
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
  auto lock = lock_filter();
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  try {
    throw CommandFailed(argv, result.status, result.signal, result.timed_out);
  } catch (const CommandFailed&) {
    return Failure::current();
  }
}

}  // namespace vorn::controllers::distribution
