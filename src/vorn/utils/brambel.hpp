// The firewall toolbox of the node: every fixed path, the node's mode, the
// set-configuration documents, the rule builder, set listing and filling,
// rule and set saving, and the edge and peer list helpers. Declarations are
// grouped by the brambel_*.cpp file that defines them; brambel_entries.cpp,
// brambel_ports.cpp, brambel_snippets.cpp and the list owners
// (brambel_edge_list.cpp, brambel_peer_list.cpp) have headers of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/models/nostrel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {
class StopEvent;
}

namespace vorn::utils {

// brambel_paths.cpp: the mode values.
// The node's role and its origin server's address, as the engine file gives
// them; both empty when no engine file gives a mode.
struct ModePair {
  std::string mode;
  std::string origin;
  bool operator==(const ModePair&) const = default;
};

// What callers hand on as "the mode": a pair, or just a mode name.
using ModeValue = std::variant<std::string, ModePair>;

// The mode name of either form.
const std::string& mode_name(const ModeValue& mode);

class Utils {
 public:
  Utils() = delete;

  // brambel_paths.cpp: the node's fixed paths, its mode and the VOD address.
  // Fixed paths of the node. Tests may point them elsewhere.
  static std::string base_path;
  static std::string logpath;
  static std::string ipsetlist;
  static std::string ipset_list_edges;
  static std::string ipsetdistribution;
  static std::string peers;
  static std::string peersvod;
  static std::string edges;
  static std::string edgesvod;
  static std::string engine;
  static std::string enginevod;
  static std::string ipsetsets;
  static std::string userrules;
  static std::string defaultrules;
  static std::string iptablerules;
  static std::string firewallconf;
  static std::string iptablessave;
  static std::string iptablesload;
  static std::string vodjson;
  // Engine-file rescans made by checkmode in the life of the process.
  static std::atomic<int> rs;

  // How checkmode waits between rescans; tests replace it to skip the waits.
  static std::function<void(std::chrono::seconds)> rescan_wait;

  // Retorna o caminho do arquivo de configuração JSON do firewall
  // de acordo com o modo atual.
  static std::string get_config_path(const ModeValue& mode);
  static std::string get_edge_file_path(const ModeValue& mode);
  static ModePair checkmode();
  static std::string get_vod_ip(const ModeValue& mode);

  // brambel_documents.cpp: the set-configuration documents.
  // Carrega o JSON de configuração correspondente ao modo informado.
  // Mantém compatibilidade com os paths definidos no Utils.
  static Json load_config(const std::string& mode);
  // Garante que o IP esteja presente no arquivo JSON correspondente ao modo informado.
  // Usa o mapeamento interno de Utils.get_config_path().
  static void add_ip_to_ipset_json(const std::string& set_name, const std::string& ip,
                                   const std::string& mode);

  // brambel_rules.cpp: the rule builder, base policies, rule and set saving.
  // Returns the bytes iptables wrote to its error output.
  static std::string add_rule(const std::string& target, const std::string& protocol,
                              const std::string& iin, const std::string& src,
                              const std::string& srcport, const std::string& iout,
                              const std::string& dst, const std::string& dstport);
  static void policies_patterns();
  // Salva regras filtradas por tipo de comentário.
  static std::string save_filtered_rules(const std::string& comment_type, const std::string& filename,
                                         const std::string& description);
  // Lê arquivo e remove headers duplicados.
  static std::string read_and_clean(const std::string& filename);
  // Salva o estado atual dos IPSets em arquivo.
  static bool save_ipsets();
  // Carrega regras customizadas do arquivo user.rules.
  static bool load_user_rules();
  static bool check_new_client();
  static bool check_firewall_status();

  // brambel_sets.cpp: set listing and emptying.
  static std::optional<std::string> verify_and_list_ipset(const std::string& block);
  static void clear_rules_for_block(const std::string& block);
  // Verifica se o IP da VOD já está presente no conjunto ipset 'vod'.
  // Retorna True se estiver, False caso contrário.
  static bool check_vod(const std::string& vodip);

  // brambel_net.cpp: address checks, name look-ups and the TCP probe.
  // How long check_port waits for a connection (half a second); tests
  // change it.
  static std::chrono::milliseconds connect_timeout;
  static bool is_valid_ipv4(const std::string& host);
  static bool check_ip_address(const std::string& ip);
  static std::optional<std::pair<std::string, int>> check_port(const std::string& ip, long long port);
  static std::vector<std::string> get_ip(const std::string& domain);
  static std::string token_generator(int n);

  // brambel_lists.cpp: the edge and peer list helpers and the VOD set.
  // Puts every edge's address into the edges set and into the first "edges"
  // group of the mode's document, which it creates when missing.
  static void add_edge_rules(const ModeValue& mode);
  static void load_vod(const ModeValue& mode);
  // Called with a usable VOD address before the vod set is filled.
  static void add_vod_rule(const std::string& vodip);
  static void write_file(const std::string& path);
  static bool checkIsBlankFile(const std::string& file);
  // Creates the edge list as [] when nothing is at its path; a failure to
  // do so is printed ("Ocorreu um erro: ...") and noted (failure_note.hpp).
  static void addEdgesJson();
  static void add_peers_rules();
  // Unlike add_edge_rules, changes nothing by design: reads the two files, checks them, prints a failure.
  static void addEdgesRules(const ModeValue& mode);
};

// brambel_documents.cpp: the empty document and the records' JSON forms.
// A new set-configuration document without groups: {"list": []}.
Json empty_document();

// The JSON forms of set-configuration records: an opening as its object, a
// group as its object with its openings inside. A whole document has no
// encoding of its own; encode its list.
class SSHEncoder {
 public:
  SSHEncoder() = delete;
  static Json encode(const models::SSH& value);
  static Json encode(const models::ListModel& value);
  template <class T>
  static Json encode(const std::vector<T>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(encode(value));
    return array;
  }
  static Json encode(const models::Ipset&) = delete;
};

// brambel_net.cpp: bounded look-ups, the TCP probe and what may go to ipset as a member.
// What a bounded name look-up came to.
struct NameLookup {
  // The IPv4 addresses of the answer, each once, in answer order.
  std::vector<std::string> addresses;
  // Why no answer came: the resolver's error, "no answer within ..." or
  // "stopped"; empty when the resolver answered.
  std::string error;
  bool stopped = false;
};

// Asks the system resolver (/etc/hosts, then DNS) for the IPv4 addresses of
// `name`, waiting at most `bound` and no longer than until `stop` is set. A
// look-up given up goes on on a thread of its own, which drops its answer.
NameLookup lookup_ipv4(const std::string& name, std::chrono::milliseconds bound,
                       const StopEvent* stop = nullptr);

// True for an IPv4 address with or without a /prefix: the only values read
// from files that may go to ipset as set members.
bool is_ipv4_member(const std::string& value);

// True when `a` and `b` are one member of a hash:net set. Two IPv4 members
// (as is_ipv4_member takes them) compare by the network each stands for,
// the address with its host bits cleared and its prefix length (32 when it
// has none): "198.51.100.50" and "198.51.100.50/32" are one member, so are
// "10.0.0.5/24" and "10.0.0.0/24", while "10.0.0.5" and "10.0.0.0/24" are
// two. Any other value is the same member only as the same text.
bool same_set_member(const std::string& a, const std::string& b);
// True when one of `values` is the same member as `value` (same_set_member).
bool holds_member(const std::vector<std::string>& values, const std::string& value);

// True for a host name as ipset resolves one: letters, digits, hyphens and
// dots, not beginning with a hyphen (so never an option), with at least one
// letter (so never a mistyped address).
bool is_host_name(const std::string& value);

// An address or network as is_ipv4_member takes it, or a host name: what a
// value read from a file (a VOD, origin or edge address, a set member) may
// be before it goes to ipset.
bool is_address_or_host(const std::string& value);

// A set member as ipset's command line takes it: a host name with a hyphen
// goes in brackets, which ipset would otherwise read as an address range.
std::string ipset_member(const std::string& value);

// Every distinct numeric address that the system resolver gives for `host`,
// of any family, in the resolver's order; an Error naming the host (as a
// JSON text) and the resolver's reason when it gives none.
std::vector<std::string> numeric_addresses(const std::string& host);

// What one TCP connection attempt came to.
struct TcpProbe {
  bool connected = false;
  // The errno of a socket that could not be opened; 0 when one was.
  int socket_error = 0;
};

// Tries a TCP connection to the IPv4 address (dotted text) and port, for at
// most `timeout`; never throws. Text that is no IPv4 address connects to
// nothing.
TcpProbe probe_tcp(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds timeout) noexcept;

}  // namespace vorn::utils

#pragma GCC visibility pop
