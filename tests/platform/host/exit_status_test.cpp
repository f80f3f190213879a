// vorn-host's exit status over the failures that an answer does not show:
// each row a state of the node, a command, its exit status and its whole
// output, which is the same whether the step failed or not.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/edge_fixture.hpp"

namespace vorn {
namespace {

using test::read_text;
using test::write_text;
using utils::Utils;

// Bound by reference, so nothing is read from the other string while globals are still being
// initialized; its text is first used inside the test bodies.
const std::string& kSaved = test::kSavedWithoutRules;
// The engine file that each row starts from. Its arrange step may write another one over it, as
// the distribution rows and the serve row do.
const std::string kOrigin = "a: 1\nb: 2\nmode: origin\norigin: 10.0.0.254\nvod: null\nz: 3\n";
const std::string kDistribution = "a: 1\nb: 2\nmode: distribution\norigin: 10.0.0.254\nvod: null\nz: 3\n";
// The edge list row expects this text back unchanged between brackets, so its spacing, key order
// and numeric port must match what the command prints.
const std::string kEdge = R"({"id": "0000000a", "host": "10.0.0.1", "port": 8080, "name": "sp01"})";
// Holds no newline: failing_test adds one for the tool's output, and doctor adds one for the
// expected line.
const std::string kRefused = "nginx: [emerg] unknown directive \"bad\"";

// Runs the built program as a process of its own, since the status under test is the one a caller
// of the command sees. The nginx it meets is the one set up in tools_.
class ExitStatus : public test::EdgeTest {
 protected:
  // Takes the arguments by value so that the program path can go in front: callers pass only the
  // subcommand and its operands.
  static test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return test::run_program(args);
  }
  // nginx refuses the configuration that its test reads.
  void failing_test() { tools_->add("nginx", "", kRefused + "\n", 1); }
  // nginx accepts the configuration, and its reload fails.
  void failing_reload() {
    // The answers are given in call order: the first nginx call, the validation, succeeds, and the
    // second, the reload, prints the error and exits 1.
    tools_->add_sequence("nginx", {{"", "", 0}, {"", "nginx: [error] invalid PID number \"\"\n", 1}});
  }
};

// The edge kEdge listed and its address in the set, as edges add leaves
// them (its snippets are not written: the fixture cleared them).
void listed_edge() {
  write_text(Utils::edges, "[" + kEdge + "]");
  // The set has to exist before the address can be added to it.
  test::run_capture({"/usr/sbin/ipset", "create", "edges", "hash:net"});
  test::run_capture({"/usr/sbin/ipset", "add", "edges", "10.0.0.1"});
}

std::string peer(const std::string& oid, const std::string& ip) {
  return R"({"oid": )" + oid + R"(, "ips": [")" + ip + R"("], "host": "p)" + oid + R"(.example", "port": "8443"})";
}

// Takes nginx's message without its newline. It fits the edges commands only; doctor rebuild logs
// under another tag, so its row spells the line out.
std::string doctor(const std::string& line) { return "ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: " + line + "\n"; }

TEST_F(ExitStatus, AFailedStepExitsOneWithTheAnswerUnchanged) {
  // Logged before nginx is asked, so the rows that add an edge expect these lines whether nginx
  // then accepts the configuration or not.
  const std::string created = "INFO:[Edge-Doctor]: Upstream for address 10.0.0.1 created successfully.\n"
                              "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n";
  const std::string removed = "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n"
                              "INFO:[Edge-Doctor]: Upstream for address 10.0.0.1 removed successfully.\n";
  const std::string reloaded = "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n";
  const std::string add = R"({"host": "10.0.0.1", "port": "8080", "name": "sp01"})";
  // The rows write "[{", two characters, so the parser fails just past them, at column 3.
  const std::string unparsed = "Invalid JSON in /usr/local/etc/qor/peers.json: line 1 column 3\n";
  const std::string edges_unparsed =
      "Error loading JSON file: Invalid JSON in /usr/local/etc/qor/edges.json: line 1 column 3\n";
  const std::string distribution_document = Utils::ipsetdistribution;
  // The re-application after the reset finds none of the sets it empties.
  const std::string kNoSets =
      "O conjunto 'vod' não existe.\nO conjunto 'edges' não existe.\nO conjunto 'origin-peers' não existe.\nnull\n";
  // The port is pasted in as raw JSON: "80" becomes the number 80, which applies, and "\"abc\""
  // becomes a string that reaches iptables as the port and is refused, reported as public:abc.
  const auto document = [&](const std::string& port) {
    // The port is copied because the returned function runs after this call has ended. The rest is
    // held by reference and lives as long as the test body.
    return [&, port] {
      write_text(Utils::engine, kDistribution);
      write_text(Utils::peers, "[]");
      write_text(distribution_document,
                 R"({"list": [{"name": "public", "ssh": [{"dstport": )" + port +
                     R"(, "target": "ACCEPT", "protocol": "tcp"}]}]})");
    };
  };
  struct Row {
    const char* state;
    // Runs after the fixture's reset and after the engine file is written, so it may replace or
    // remove anything those two put in place.
    std::function<void()> arrange;
    std::vector<std::string> command;
    int status;
    std::string out, err;
  };
  const std::vector<Row> rows = {
      {"an edge added, nginx reloaded", [] { write_text(Utils::edges, "[]"); }, {"edges", "add", add}, 0,
       kSaved + "null\n", created + reloaded},
      {"an edge added, nginx refuses the configuration",
       [&] {
         write_text(Utils::edges, "[]");
         failing_test();
       },
       {"edges", "add", add}, 1, kSaved + "null\n", created + doctor(kRefused)},
      {"an edge added, nginx's reload fails",
       [&] {
         write_text(Utils::edges, "[]");
         failing_reload();
       },
       {"edges", "add", add}, 1, kSaved + "null\n", created + doctor("nginx: [error] invalid PID number \"\"")},
      {"an edge updated, nginx refuses the configuration",
       [&] {
         listed_edge();
         failing_test();
       },
       {"edges", "update", "0000000a", R"({"host": "10.0.0.2", "port": 8080, "name": "sp01"})"}, 1,
       kSaved + kSaved + "null\n",
       "ERROR:[Edge-Doctor]: Location not found: sp01\n"
       "ERROR:[Edge-Doctor]: Upstream not found: /etc/nginx/doctor-upstreams/upstream-10.0.0.1.conf\n" +
           doctor(kRefused) +
           "INFO:[Edge-Doctor]: Upstream for address 10.0.0.2 created successfully.\n"
           "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n" +
           doctor(kRefused)},
      {"an edge deleted, nginx refuses the configuration",
       [&] {
         // The id must be listed for the delete to find it. Only the removal half runs here, so
         // one save and one refusal are expected, against two for the update.
         listed_edge();
         failing_test();
       },
       {"edges", "delete", "0000000a"}, 1, kSaved + "null\n",
       "ERROR:[Edge-Doctor]: Location not found: sp01\n"
       "ERROR:[Edge-Doctor]: Upstream not found: /etc/nginx/doctor-upstreams/upstream-10.0.0.1.conf\n" +
           doctor(kRefused)},
      {"the routes rebuilt, nginx reloaded", [] { write_text(Utils::edges, "[" + kEdge + "]"); },
       {"doctor", "rebuild"}, 0, "null\n",
       "INFO:[Doctor-Monitor]: Location for edge domain sp01 created successfully.\n"
       "INFO:[Doctor-Monitor]: Nginx configuration validated and reloaded successfully.\n"},
      {"the routes rebuilt, nginx refuses the configuration",
       [&] {
         write_text(Utils::edges, "[" + kEdge + "]");
         failing_test();
       },
       {"doctor", "rebuild"}, 1, "null\n",
       "INFO:[Doctor-Monitor]: Location for edge domain sp01 created successfully.\n"
       "ERROR:[Doctor-Monitor]: Failed to validate/reload Nginx: " + kRefused + "\n"},
      {"a peer list", [] { write_text(Utils::peers, "[]"); }, {"peers", "list"}, 0, "[]\n", ""},
      {"a peer list that does not parse", [] { write_text(Utils::peers, "[{"); }, {"peers", "list"}, 1,
       unparsed + "[]\n", ""},
      {"a peer list that is an object", [] { write_text(Utils::peers, "{}"); }, {"peers", "list"}, 1, "{}\n", ""},
      {"an edge list", [] { write_text(Utils::edges, "[" + kEdge + "]"); }, {"edges", "list"}, 0,
       "[" + kEdge + "]\n", ""},
      {"no edge list", [] { std::filesystem::remove(Utils::edges); }, {"edges", "list"}, 0, "[]\n",
       "Error loading JSON file: No such file or directory: '/usr/local/etc/qor/edges.json'\n"
       "Error loading JSON file: No such file or directory: '/usr/local/etc/qor/edges.json'\n"},
      {"an edge list that is an object", [] { write_text(Utils::edges, R"({"id": "0000000a"})"); },
       {"edges", "list"}, 1, "{\"id\": \"0000000a\"}\n", ""},
      {"an edge list that holds no records", [] { write_text(Utils::edges, "[1]"); }, {"edges", "list"}, 1,
       "[1]\n", ""},
      {"an edge list that does not parse", [] { write_text(Utils::edges, "[{"); }, {"edges", "list"}, 1, "[]\n",
       edges_unparsed + edges_unparsed},
      {"a peer of an IPv4 address", [] { write_text(Utils::peers, "[]"); }, {"peers", "add", peer("1", "10.1.0.1")},
       0, kSaved + "null\n", ""},
      {"a peer of an IPv6 address, skipped", [] { write_text(Utils::peers, "[]"); },
       {"peers", "add", peer("2", "2001:db8::1")}, 0,
       "Não foi possível adicionar o host 2001:db8::1 ao ipset.\n" + kSaved + "null\n", ""},
      {"a peer of an address the set holds already",
       [] {
         write_text(Utils::peers, "[]");
         // With the address already in the set, ipset's own add fails, yet the row expects 0: the
         // peer's address is in place. The rows for addresses that ipset cannot take expect 1 with
         // the same message on the output.
         test::run_capture({"/usr/sbin/ipset", "create", "peers", "hash:net"});
         test::run_capture({"/usr/sbin/ipset", "add", "peers", "10.1.0.3"});
       },
       {"peers", "add", peer("3", "10.1.0.3")}, 0,
       "Não foi possível adicionar o host 10.1.0.3 ao ipset.\n" + kSaved + "null\n",
       "ipset v7.17: Element cannot be added to the set: it's already added\n"},
      {"a peer of no address at all", [] { write_text(Utils::peers, "[]"); },
       {"peers", "add", peer("4", "not-an-ip")}, 1,
       "Não foi possível adicionar o host not-an-ip ao ipset.\n" + kSaved + "null\n", ""},
      {"a peer of a network that ipset refuses", [] { write_text(Utils::peers, "[]"); },
       {"peers", "add", peer("5", "10.1.0.0/0")}, 1,
       "Não foi possível adicionar o host 10.1.0.0/0 ao ipset.\n" + kSaved + "null\n",
       "ipset v7.17: The value of the CIDR parameter of the IP address is invalid\n"},
      {"no edge list to create", [] { std::filesystem::remove(Utils::edges); }, {"add-edges-json"}, 0,
       "Arquivo edges.json criado e conteúdo adicionado com sucesso.\nnull\n", ""},
      {"an edge list that cannot be created",
       [] {
         std::filesystem::remove_all("/usr/local/etc/qor");
         // A plain file where the directory belongs makes any path below it fail with "Not a
         // directory", even for root, whom permission bits would not stop. The next row relies on
         // the reset in the loop to get the directory back.
         write_text("/usr/local/etc/qor", "");
       },
       {"add-edges-json"}, 1,
       "Ocorreu um erro: Not a directory: '/usr/local/etc/qor/edges.json'\nnull\n", ""},
      {"a distribution document that applies", document("80"), {"rules", "reset"}, 0,
       kNoSets, ""},
      {"no distribution document",
       [&] {
         // Builds the arranging function and calls it at once, so that the engine mode and the
         // peers match the row above and the document is all that is missing.
         document("80")();
         std::filesystem::remove(distribution_document);
       },
       {"rules", "reset"}, 1,
       "Erro ao carregar ipset-distribution: No such file or directory: '" + distribution_document +
           "'\n" + kNoSets,
       ""},
      {"a distribution document whose rule iptables refuses", document(R"("abc")"), {"rules", "reset"}, 1,
       "Erro ao aplicar regra public:abc - Erro iptables: iptables v1.8.9 (nf_tables): invalid port/service `abc' "
       "specified\nTry `iptables -h' or 'iptables --help' for more information.\n\n" +
           kNoSets,
       ""},
      {"an engine file that gives no mode", [] { write_text(Utils::engine, "mode: origin\n"); }, {"serve"}, 1,
       "null\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    // The framework has already called SetUp once and will call TearDown once at the end, so this
    // order keeps the calls paired. It also keeps one row's files, sets and nginx answers from
    // reaching the next.
    TearDown();
    SetUp();
    write_text(Utils::engine, kOrigin);
    row.arrange();
    const test::ProgramResult r = host(row.command);
    // These checks do not stop the loop: a row that fails is reported under its state, and the
    // later rows still run.
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

// The record stays as the edge change keeps it when nginx fails: listed,
// its address in the set, its snippets written.
TEST_F(ExitStatus, AnEdgeWhoseReloadFailedStaysStored) {
  write_text(Utils::engine, kOrigin);
  write_text(Utils::edges, "[]");
  failing_reload();
  // The status shows that the reload did fail; without it the checks below could pass on an
  // ordinary successful add.
  EXPECT_EQ(host({"edges", "add", R"({"host": "10.0.0.1", "port": "8080", "name": "sp01"})"}).status, 1);
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(test::edge_list().size(), 1u);
  EXPECT_EQ(test::edge_list()[0]["host"], "10.0.0.1");
  // Compares the whole membership, so a leftover or second address fails as well as a missing one.
  EXPECT_EQ(test::set_members("edges"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_TRUE(test::present(test::location_file("sp01")));
  EXPECT_TRUE(test::present(test::upstream_file("10.0.0.1")));
}

}  // namespace
}  // namespace vorn
