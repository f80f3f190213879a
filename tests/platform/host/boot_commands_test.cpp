// A restart of the node, as systemd makes it: a node set up through its
// commands and saved, its kernel state wiped, then the ExecStart lines of the
// installed units run as they stand (the boot unit's, then the service's
// until its first pass is done). The filter table and the sets must be as
// they were before. Also every road of `vorn-host boot`'s own output.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/child_process.hpp"
#include "support/edge_fixture.hpp"
#include "support/timing.hpp"

namespace vorn {
namespace {

using test::read_text;
using test::run_program;
using test::write_text;
using utils::Utils;
using Lines = std::vector<std::string>;

const std::string kEngineOrigin = "# engine\nname: n1\nmode: origin\norigin: 192.0.2.10\nvod: 192.0.2.20\nport: 1935\n";
const std::string kEngineDistribution =
    "# engine\nname: d1\nmode: distribution\norigin: 192.0.2.10\nvod: null\nport: 1935\n";
const std::string kPeer =
    R"({"oid": 1, "name": "peer-a", "ips": ["203.0.113.30"], "host": "203.0.113.30", "port": "8443"})";
const std::string kEdgeA = R"({"host": "198.51.100.21", "port": "8080", "name": "sp01"})";
const std::string kEdgeB = R"({"host": "198.51.100.22", "port": "8081", "name": "sp02"})";
const std::string kUserRule = R"({"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "198.51.100.0/24", )"
                              R"("srcport": "", "iout": "", "dst": "", "dstport": "9000"})";
const std::string kCreateSet = R"({"name": "operators", "typevar": "hash:net"})";
const std::string kAppendSet = R"({"name": "operators", "ip": "198.51.100.99"})";

// What boot prints on the origin node below: the load, the re-application.
const std::string kOriginBoot =
    "[INFO] Carregando template origin...\n"
    "[INFO] Regras padrão para origin aplicadas\n"
    "[INFO] Origin adicionada: 192.0.2.10\n"
    "[INFO] Regras customizadas carregadas\n"
    "[SUCCESS] Regras carregadas com sucesso.\n"
    "Members for block vod cleared successfully.\n"
    "Members for block edges cleared successfully.\n"
    "Host 198.51.100.21 adicionado ao conjunto 'edges'.\n"
    "Host 198.51.100.22 adicionado ao conjunto 'edges'.\n"
    "Members for block peers cleared successfully.\n"
    "null\n";
// On the distribution node: the reset, with its own re-application (the
// node has no VOD address, so no set vod).
const std::string kDistributionBoot =
    "O conjunto 'vod' não existe.\n"
    "Members for block edges cleared successfully.\n"
    "Host 198.51.100.21 adicionado ao conjunto 'edges'.\n"
    "Members for block origin-peers cleared successfully.\n"
    "null\n";

// The end of the peer checker's first pass in what serve prints.
const std::string kCheckerDone = "*** Validação dos peers finalizada ***";

test::ProgramResult host(std::vector<std::string> args) {
  args.insert(args.begin(), VORN_HOST_PATH);
  return run_program(args);
}

// The sets as "ipset save" writes them, line by line in sorted order, so that
// the order of the members does not count, and without the seed of each
// hash, which a set made anew draws again. The set central-peers is the
// client-address fetcher's, which fills it from the central service: boot
// does not bring it back, and it is left out.
Lines saved_sets() {
  static const std::regex seed(" initval 0x[0-9a-f]+");
  std::istringstream in(test::run_capture({"/usr/sbin/ipset", "save"}));
  Lines lines;
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, seed, "");
    std::istringstream words(line);
    std::string verb, set;
    words >> verb >> set;
    if (set != "central-peers") lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What a restart must give back.
struct NodeState {
  std::string filter;
  Lines sets;
  bool operator==(const NodeState&) const = default;
};

NodeState node_state() { return {test::saved_table("filter", test::Counters::dropped), saved_sets()}; }

void PrintTo(const NodeState& state, std::ostream* out) {
  *out << "\n" << state.filter;
  for (const auto& line : state.sets) *out << line << "\n";
}

// The build installed to a prefix of its own, as an operator installs it.
class Installed {
 public:
  Installed() : prefix_(::testing::TempDir() + "boot-install-" + std::to_string(::getpid())) {
    std::filesystem::remove_all(prefix_);
    const auto r = run_program({VORN_CMAKE, "--install", VORN_BUILD_DIR, "--prefix", prefix_});
    if (r.status != 0) throw std::runtime_error("cmake --install failed: " + r.out + r.err);
  }
  ~Installed() {
    std::error_code ignored;
    std::filesystem::remove_all(prefix_, ignored);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The words of the unit's ExecStart= line, as systemd would split a line
  // without quotes or escapes (one with them fails here, to be read again).
  Lines exec_start(const std::string& unit) const {
    std::istringstream in(read_text(prefix_ + "/lib/systemd/system/" + unit));
    Lines found;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ExecStart=", 0) != 0) continue;
      const std::string command = line.substr(10);
      if (command.find_first_of("\"'\\%") != std::string::npos)
        throw std::runtime_error("an ExecStart line this test does not split: " + line);
      std::istringstream words(command);
      for (std::string word; words >> word;) found.push_back(word);
    }
    if (found.empty()) throw std::runtime_error(unit + " has no ExecStart line");
    return found;
  }

 private:
  std::string prefix_;
};

class Boot : public test::EdgeTest {
 protected:
  // Every command of a node's set-up must do what it was asked.
  static void run_ok(const std::vector<std::string>& args) {
    const auto r = host(args);
    ASSERT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.out << r.err;
  }

  // Wipes the kernel's filter and sets, as a restart does.
  static void restart() { test::reset_packet_filter(); }

  // The node as it stands, which must hold `rules` and the set lines `sets`
  // (else an empty state before and after would compare equal), wiped; then
  // the units, the boot printing `out`, must give it back.
  static void expect_restart_gives_back(const Lines& rules, const Lines& sets, const std::string& out) {
    const NodeState before = node_state();
    for (const std::string& rule : rules)
      EXPECT_NE(before.filter.find(rule + "\n"), std::string::npos) << rule << "\n" << before.filter;
    for (const std::string& line : sets)
      EXPECT_NE(std::find(before.sets.begin(), before.sets.end(), line), before.sets.end()) << line;
    restart();
    ASSERT_NE(node_state(), before);
    run_units(out);
    EXPECT_EQ(node_state(), before);
  }

  // Runs the boot unit's line, which must print `out` and nothing on
  // standard error, then the service's until its peer checker's first pass
  // is done, then stops the service as systemd does.
  static void run_units(const std::string& out) {
    const Installed installed;
    const auto boot = run_program(installed.exec_start("vorn-rules-load.service"));
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_EQ(boot.out, out);
    EXPECT_EQ(boot.err, "");

    test::ChildProcess serve(installed.exec_start("vorn-host.service"));
    for (;;) {
      const std::optional<std::string> line = serve.read_line(test::deadline(std::chrono::seconds(30)));
      ASSERT_TRUE(line) << "serve ended or went silent before its first peer check was done";
      if (*line == kCheckerDone) break;
    }
    serve.kill(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
  }
};

TEST_F(Boot, AnOriginNodeComesBackAsItWasSaved) {
  write_text(Utils::engine, kEngineOrigin);
  write_text(Utils::ipsetlist,
             R"({"list": [{"name": "admins", "type": "hash:net", "values": ["198.51.100.7"], )"
             R"("ssh": [{"dstport": "22", "target": "ACCEPT", "protocol": "tcp"}]}]})");
  write_text(Utils::edges, "[]");
  write_text(Utils::peers, "[]");
  run_ok({"rules", "load"});
  run_ok({"rules", "add", kUserRule});
  run_ok({"peers", "add", kPeer});
  run_ok({"edges", "add", kEdgeA});
  run_ok({"edges", "add", kEdgeB});
  run_ok({"sets", "create", kCreateSet});
  run_ok({"sets", "append", kAppendSet});
  run_ok({"rules", "save"});
  // The peer's port rule has no step of its own in boot: the
  // re-application of the peer list opens it again, after the user rules,
  // where the admission had put it; the edges' port rules follow.
  expect_restart_gives_back(
      {"-A INPUT -s 198.51.100.0/24 -p tcp -m tcp --dport 9000 -m comment --comment vorn-user -j ACCEPT",
       "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 8443 -m comment --comment vorn -j ACCEPT",
       test::edge_port_rule(8080), test::edge_port_rule(8081)},
      {"add vod 192.0.2.20", "add origin 192.0.2.10", "add edges 198.51.100.21", "add edges 198.51.100.22",
       "add peers 203.0.113.30", "add operators 198.51.100.99", "add admins 198.51.100.7"},
      kOriginBoot);
}

TEST_F(Boot, ADistributionNodeComesBackWithItsResetAndItsPeers) {
  write_text(Utils::engine, kEngineDistribution);
  write_text(Utils::ipsetdistribution,
             R"({"list": [{"name": "origins", "type": "hash:net", "values": ["192.0.2.10"], )"
             R"("ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]}]})");
  // The node's own save script; it keeps the sets where boot looks for them.
  write_text(Utils::iptablessave, "iptables-save > /usr/local/etc/vorn/distribution.rules\n"
                                  "ipset save > " + Utils::ipsetsets + "\n");
  write_text(Utils::edges, "[]");
  write_text(Utils::peers, "[]");
  run_ok({"peers", "add", kPeer});
  run_ok({"rules", "reset"});
  run_ok({"edges", "add", kEdgeA});
  run_ok({"sets", "create", kCreateSet});
  run_ok({"sets", "append", kAppendSet});
  run_ok({"peers", "central", R"(["203.0.113.7"])"});
  run_ok({"rules", "save"});
  expect_restart_gives_back(
      {"-A INPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT",
       "-A INPUT -p tcp -m set --match-set origin-peers src -m tcp --dport 8443 -m comment --comment vorn -j ACCEPT",
       test::edge_port_rule(8080)},
      {"add origin-peers 203.0.113.30", "add edges 198.51.100.21", "add operators 198.51.100.99",
       "add origins 192.0.2.10"},
      kDistributionBoot);
}

TEST_F(Boot, EachFailedStepIsAnsweredAndTheLaterStepsStillRun) {
  const std::string document =
      R"({"list": [{"name": "admins", "type": "hash:net", "values": [], "ssh": []}]})";
  const std::string edges = R"([{"id": "0000000a", "host": "198.51.100.21", "port": "x", "name": "sp01"}, )"
                            R"({"id": "0000000b", "host": "198.51.100.23", "port": 8082, "name": "sp03"}])";
  const std::string bad_peer = R"([{"name": "no-port", "ips": ["203.0.113.31"], "host": "203.0.113.31"}])";
  struct Case {
    const char* what;
    const std::string& engine;
    std::optional<std::string> saved_sets;
    std::string edges, peers;
    int status;
    std::string out, err;
    Lines rules;  // the INPUT rules of the node's port openings afterwards
  };
  // The origin node's load, up to the re-application of the VOD address.
  const std::string loaded =
      "[INFO] Carregando template origin...\n"
      "[INFO] Regras padrão para origin aplicadas\n"
      "[INFO] VOD adicionada: 192.0.2.20\n"
      "[INFO] Origin adicionada: 192.0.2.10\n"
      "[INFO] Arquivo user.rules não encontrado\n"
      "[SUCCESS] Regras carregadas com sucesso.\n"
      "Members for block vod cleared successfully.\n"
      "O conjunto 'edges' não existe.\n";
  const std::string nothing_listed = loaded + "O conjunto 'peers' não existe.\nnull\n";
  // The VOD check of the load asks ipset for a set not made yet.
  const std::string no_vod_set = "ipset: The set with the given name does not exist\n";
  const Case cases[] = {
      {"nothing saved yet", kEngineOrigin, std::nullopt, "[]", "[]", 0, nothing_listed, no_vod_set, {}},
      {"an empty save of the sets", kEngineOrigin, "", "[]", "[]", 0, nothing_listed, no_vod_set, {}},
      {"sets that ipset cannot restore, an edge whose port is no port", kEngineOrigin, "create x\n", edges, "[]", 1,
       loaded +
           "Host 198.51.100.21 adicionado ao conjunto 'edges'.\n"
           "Host 198.51.100.23 adicionado ao conjunto 'edges'.\n"
           "O conjunto 'peers' não existe.\n"
           R"json({"error": "Command ['ipset', 'restore', '-exist', '-file', '/usr/local/etc/vorn/ipset.sets'] )json"
           R"json(returned non-zero exit status 2.; edge 1 of /usr/local/etc/qor/edges.json: the port x is not a )json"
           R"json(port (a whole number from 1 to 65535)"})json"
           "\n",
       "ipset: Missing second mandatory argument to command create\nTry `ipset help' for more information.\n" +
           no_vod_set,
       {test::edge_port_rule(8082)}},
      {"a distribution node's peer that cannot be built", kEngineDistribution, std::nullopt, "[]", bad_peer, 1,
       "O conjunto 'vod' não existe.\n"
       "O conjunto 'edges' não existe.\n"
       "O conjunto 'origin-peers' não existe.\n"
       "Erro ao carregar edges/peers: Re-application failed for 1 record: peer 1 (no-port, 203.0.113.31): port: "
       "field required\n"
       R"({"error": "Re-application failed for 1 record: peer 1 (no-port, 203.0.113.31): port: field required"})"
       "\n",
       "", {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    write_text(Utils::engine, c.engine);
    write_text(Utils::ipsetlist, document);
    write_text(Utils::ipsetdistribution, document);
    std::filesystem::remove(Utils::ipsetsets);
    if (c.saved_sets) write_text(Utils::ipsetsets, *c.saved_sets);
    write_text(Utils::edges, c.edges);
    write_text(Utils::peers, c.peers);
    const auto r = host({"boot"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // ipset names its version in its messages.
    EXPECT_EQ(std::regex_replace(r.err, std::regex("ipset v[0-9.]+:"), "ipset:"), c.err);
    Lines openings;
    for (const std::string& rule : test::input_rules())
      if (rule.find("--comment vorn ") != std::string::npos) openings.push_back(rule);
    EXPECT_EQ(openings, c.rules);
  }
}

}  // namespace
}  // namespace vorn
