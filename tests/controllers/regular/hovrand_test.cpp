/*
 * Runs a regular node's peer operations inside a sandbox and checks what they return, what they
 * print, what the peer list file holds and which members and INPUT rules the `peers` set ends up
 * with. The fixture begins with an empty list; a test then seeds the file or the set, calls the
 * controller, mostly under capture_stdout, and reads the state back. Where the order or the
 * failure of commands matters, FakeTools answers in place of the real programs and records their
 * arguments. Commands answered that way leave the real set as it was, so checks of its members
 * have to allow for that.
 */
#include "vorn/controllers/regular/hovrand.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/files.hpp"

namespace vorn::controllers::regular {
namespace {

using test::capture_stdout;
using test::read_text;
using test::saved_input_rules;
using test::run_capture;
using test::sorted_members;
using test::write_text;
using utils::Utils;
using Calls = std::vector<std::vector<std::string>>;

const utils::ModePair kOrigin{"origin", "10.0.0.1"};

// What a save of a filter without tagged rules prints.
const std::string kSaveLines =
    "[INFO] Nenhuma regras default encontrada\n"
    "[INFO] Nenhuma regras customizadas encontrada\n"
    "[INFO] Regras salvas com sucesso\n"
    "[INFO] IPSets salvos em ipset.sets\n";

// Has to be the directory of Utils::peers: the read-only mounts, the link target and the listing
// of names all start from this path.
const std::string kListDir = "/usr/local/etc/qor";

// The names in the peer list's directory, sorted.
std::vector<std::string> names_beside_the_list() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kListDir)) names.push_back(entry.path().filename());
  // The directory iterator has no fixed order, so two listings can only be compared once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A directory made read-only for as long as the guard lives (a read-only
// bind mount over it in the sandbox's mount namespace): even root cannot
// write into it.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::string dir) : dir_(std::move(dir)) {
    // A new bind mount ignores MS_RDONLY, so the directory is first bound onto itself and the flag
    // is then set by a remount.
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      throw std::runtime_error("cannot make " + dir_ + " read-only: " + std::strerror(errno));
  }
  // The lazy detach takes the mount away at once even if something still holds it open, so the
  // directory can be written again as soon as the scope ends.
  ~ReadOnlyMount() { ::umount2(dir_.c_str(), MNT_DETACH); }
  // A copy would unmount the same directory a second time.
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

 private:
  std::string dir_;
};

// Builds a registration with oid and port as text, because turning them into integers is the
// controller's work. Peers built without an oid share "7"; the host is what must differ for a new
// record to be written. An empty `ips` is a list that is present but empty, which makes
// add_peer_method resolve the host.
models::AddPeer peer(const std::string& host, std::vector<std::string> ips, const std::string& port,
                     const std::string& oid = "7") {
  return models::AddPeer{.oid = oid, .name = "peer " + host, .ips = std::move(ips), .host = host, .port = port};
}

// The rule as a save prints it, not as it is added: the save inserts `-m tcp` and puts the comment
// before the jump. Each text ends its line, so rules are expected by joining them in the order
// they were added.
std::string peer_rule(int port) {
  return "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport " + std::to_string(port) +
         " -m comment --comment vorn -j ACCEPT\n";
}

// The controller is constructed with the fixture, before SetUp writes the list, so it works on
// whatever the file holds when a method is called. Tests can therefore replace the file at will.
class Peers : public test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    write_text(Utils::peers, "[]");
  }
  RegularPeersController controller{kOrigin, nullptr};
};

// Two of the three peers share port 8080, so the rules must show one line for 8080 and one for
// 9090, while the set gets all four addresses.
TEST_F(Peers, RegularNodeAdmitsListsAndDeletesPeers) {
  Json result;
  std::string out = capture_stdout([&] { result = controller.add_peer_method(peer("a.example", {"10.1.0.1", "10.1.0.2"}, "8080")); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(out, kSaveLines);
  out = capture_stdout([&] { result = controller.add_peer_method(peer("b.example", {"10.2.0.0/24"}, "8080")); });
  EXPECT_EQ(out, kSaveLines);
  capture_stdout([&] { controller.add_peer_method(peer("c.example", {"10.3.0.1"}, "9090")); });

  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n10.1.0.2\n10.2.0.0/24\n10.3.0.1\n");
  // One rule per port, however many peers and addresses use it.
  EXPECT_EQ(saved_input_rules(), peer_rule(8080) + peer_rule(9090));

  Json peers = controller.get_peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1]["host"], "b.example");
  // The token is generated on admission, so it can only be learned from the list. The deletion
  // below passes nothing else.
  const std::string token = peers[0]["token"];
  EXPECT_EQ(controller.one_peer(token), peers[0]);
  // A token without a match gives an empty object. An object with `error` is kept for a list that
  // cannot be read.
  EXPECT_EQ(controller.one_peer("no such token"), Json::object());

  out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = token}, nullptr); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(out, kSaveLines);
  EXPECT_EQ(sorted_members("peers"), "10.2.0.0/24\n10.3.0.1\n");
  // The port rule stays after its peer left.
  EXPECT_EQ(saved_input_rules(), peer_rule(8080) + peer_rule(9090));
  // The remaining records keep their order and their contents, written on one line.
  EXPECT_EQ(read_text(Utils::peers), dump_one_line(Json::array({peers[1], peers[2]})));
}

// An admission rewrites the whole file, so records holding keys the controller does not use must
// come back with the same keys, order and values. Only the layout changes: line ends between
// records fold away, and characters beyond ASCII are written as escapes.
TEST_F(Peers, PeerListFileIsOneLineAndKeepsForeignRecordsAsTheyAre) {
  const std::string stored =
      "[\n  {\"host\": \"old.example\", \"zeta\": 1, \"ips\": [\"10.9.0.1\"], \"token\": \"t1\", \"note\": \"caf\\u00e9 \\ud83d\\ude00\"},\n"
      "  {\"token\": \"t2\", \"host\": null, \"extra\": {\"a\": [1, 2.5, true, null]}, \"ips\": []}\n]\n";
  write_text(Utils::peers, stored);
  capture_stdout([&] {
    // Blanks, a plus sign and leading zeros are accepted: " +010 " is stored as 10 and " 42 " as
    // 42. The address given twice is also stored twice.
    models::AddPeer aps = peer("new.example", {"10.4.0.1", "10.4.0.1"}, " +010 ", " 42 ");
    aps.name = "Nó";
    // Neither this peering nor the token below is taken over: the record gets WAITING_PEER and a
    // fresh token.
    aps.peering = "PEERED";
    aps.token = "given";
    aps.networkProtocol = "both";
    controller.add_peer_method(aps);
  });
  const std::string written = read_text(Utils::peers);
  // The token is random, so it is cut out of the written text and put into the expected one. The
  // pattern asks for 40 characters, which passes over "t1" and "t2".
  std::smatch token;
  ASSERT_TRUE(std::regex_search(written, token, std::regex("\"token\": \"([A-Za-z0-9]{40})\"")));
  EXPECT_EQ(written,
            "[{\"host\": \"old.example\", \"zeta\": 1, \"ips\": [\"10.9.0.1\"], \"token\": \"t1\", \"note\": \"caf\\u00e9 \\ud83d\\ude00\"}, "
            "{\"token\": \"t2\", \"host\": null, \"extra\": {\"a\": [1, 2.5, true, null]}, \"ips\": []}, "
            "{\"oid\": 42, \"name\": \"N\\u00f3\", \"ips\": [\"10.4.0.1\", \"10.4.0.1\"], \"host\": \"new.example\", "
            "\"port\": 10, \"peering\": \"WAITING_PEER\", \"token\": \"" + token[1].str() + "\", \"network_protocol\": \"both\"}]");
  // The port reaches iptables as the integer's decimal text.
  EXPECT_EQ(saved_input_rules(), peer_rule(10));
}

// The match is exact, including case: "BOTH" falls back to v4only just as an unknown word or a
// missing value does.
TEST_F(Peers, NetworkProtocolIsKeptOnlyWhenItIsOneOfTheThreeWords) {
  const struct {
    std::optional<std::string> given;
    const char* stored;
  } cases[] = {{"v4only", "v4only"}, {"v6only", "v6only"}, {"both", "both"},
               {"BOTH", "v4only"}, {"ipv6", "v4only"}, {std::nullopt, "v4only"}};
  int n = 0;
  for (const auto& c : cases) {
    // Every round needs a new host, h0 to h5. A host already listed would not be written, and
    // back() would then show the record of an earlier round.
    models::AddPeer aps = peer("h" + std::to_string(n++), {"10.5.0.1"}, "80");
    aps.networkProtocol = c.given;
    capture_stdout([&] { controller.add_peer_method(aps); });
    EXPECT_EQ(controller.get_peers().back()["network_protocol"], c.stored) << c.stored;
  }
}

TEST_F(Peers, BadOidOrPortStopsTheRegistrationBeforeAnyChange) {
  // The blank inside the brackets makes a rewrite visible: an empty list written by the controller
  // would read "[]".
  write_text(Utils::peers, "[ ]");
  // The ports 0 and 65536 lie just outside the accepted range of 1 to 65535, and "8o" ends in a
  // letter. The other cases are missing, empty or partly numeric values.
  const struct {
    std::optional<std::string> oid, port;
    const char* field;
  } cases[] = {{std::nullopt, "80", "oid"}, {"7a", "80", "oid"}, {"", "80", "oid"}, {"7", std::nullopt, "port"},
               {"7", "0", "port"},       {"7", "65536", "port"}, {"7", "8o", "port"}, {"7", "", "port"}};
  for (const auto& c : cases) {
    models::AddPeer aps = peer("x.example", {"10.6.0.1"}, "80");
    aps.oid = c.oid;
    aps.port = c.port;
    try {
      controller.add_peer_method(aps);
      ADD_FAILURE() << "accepted " << c.field;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field);
    }
  }
  EXPECT_EQ(read_text(Utils::peers), "[ ]");
  // Listing fails because the set does not exist: the fields are checked before it is created.
  EXPECT_NE(test::run_program({"ipset", "list", "peers"}).status, 0);
}

// The host decides whether a peer is already listed. Its addresses and port are still admitted,
// but the record stays as stored.
TEST_F(Peers, HostAlreadyListedIsAdmittedAgainWithoutWritingOrSaving) {
  const std::string stored = R"([{"host": "a.example", "ips": ["10.1.0.1"], "port": 8080, "token": "t1"}])";
  write_text(Utils::peers, stored);
  Json result;
  std::string out = capture_stdout([&] { result = controller.add_peer_method(peer("a.example", {"10.1.0.1", "10.1.0.9"}, "8080")); });
  EXPECT_EQ(result, "Este host já foi adicionado.");
  EXPECT_EQ(out, "");  // no save
  EXPECT_EQ(read_text(Utils::peers), stored);
  EXPECT_FALSE(exists(Utils::iptablerules));
  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n10.1.0.9\n");
  EXPECT_EQ(saved_input_rules(), peer_rule(8080));
}

// Covers an empty file, a cut-off array, an object at the top level and an array whose entry is no
// object. The last two are valid JSON, so parsing alone would not stop them; the error has to name
// the file in all four cases.
TEST_F(Peers, UnreadablePeerListIsNeverReplaced) {
  for (const std::string stored : {"", "[{\"host\": \"a\",", "{\"host\": \"a\"}", "[\"a.example\"]"}) {
    write_text(Utils::peers, stored);
    try {
      controller.add_peer_method(peer("new.example", {"10.7.0.1"}, "80"));
      ADD_FAILURE() << "accepted " << stored;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(Utils::peers), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(Utils::peers), stored);
  }
  // No set was made, so the list is read and checked before the packet filter is touched.
  EXPECT_NE(test::run_program({"ipset", "list", "peers"}).status, 0);
}

TEST_F(Peers, PeerWithoutAddressesStoresWhatItsHostResolvesToAndAdmitsOnlyIpv4) {
  // The hosts file gives the name one address of each family, which keeps the lookup independent
  // of a name server.
  write_text("/etc/hosts", "127.0.0.1 localhost\n10.8.0.1 both.test\nfd00::8 both.test\n");
  Json result;
  std::string out = capture_stdout([&] { result = controller.add_peer_method(peer("both.test", {}, "8080")); });
  Json stored = controller.get_peers()[0]["ips"];
  // The resolver may return the addresses in either order, hence the comparison as sets. The size
  // check below rules out duplicates, which a set would hide.
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), (std::set<std::string>{"10.8.0.1", "fd00::8"}));
  EXPECT_EQ(stored.size(), 2u);
  // The record keeps fd00::8, but the `peers` set is of family inet, so that address is reported
  // and left out.
  EXPECT_EQ(out, "Não foi possível adicionar o host fd00::8 ao ipset.\n" + kSaveLines);
  EXPECT_EQ(sorted_members("peers"), "10.8.0.1\n");

  // Names under .invalid never resolve. The failure comes before the record is stored, so the list
  // still has one entry.
  EXPECT_THROW(controller.add_peer_method(peer("no-such-host.invalid", {}, "80")), Error);
  EXPECT_EQ(controller.get_peers().size(), 1u);
}

// The cases run in turn on one filter, so `rules` is the complete text expected after that case,
// not just what it adds. A refused address does not keep its port from being opened, and a line
// end in an address is printed as the two characters \n, which keeps the message on one line.
TEST_F(Peers, AdmissionPrintsWhatWentWrongAndStillOpensThePort) {
  struct Case {
    const char* why;
    std::string host, port, lines, rules;
  } cases[] = {
      {"a member already there", "10.1.0.1", "8080", "Não foi possível adicionar o host 10.1.0.1 ao ipset.\n",
       peer_rule(8080)},
      {"an IPv6 address", "fd00::1", "8081", "Não foi possível adicionar o host fd00::1 ao ipset.\n",
       peer_rule(8080) + peer_rule(8081)},
      {"text that ipset reads as an option", "-exist", "8081", "Não foi possível adicionar o host -exist ao ipset.\n",
       peer_rule(8080) + peer_rule(8081)},
      {"an address with a line end", "10.1.0.9\nNone", "8081",
       "Não foi possível adicionar o host 10.1.0.9\\nNone ao ipset.\n", peer_rule(8080) + peer_rule(8081)},
      {"a port that is no port", "10.1.0.2", "80 80",
       "Porta inválida para o ipset peers: \"80 80\" (de 1 a 65535); nenhuma regra adicionada\n",
       peer_rule(8080) + peer_rule(8081)},
      {"a port with a leading zero", "10.1.0.3", "08080", "", peer_rule(8080) + peer_rule(8081)},
  };
  capture_stdout([&] { controller.addpeer(peer("a", {}, "8080"), "10.1.0.1"); });
  for (const auto& c : cases) {
    std::string out = capture_stdout([&] { controller.addpeer(peer("a", {}, c.port), c.host); });
    EXPECT_EQ(out, c.lines) << c.why;
    EXPECT_EQ(saved_input_rules(), c.rules) << c.why;
  }
  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n10.1.0.2\n10.1.0.3\n");
}

TEST_F(Peers, SetOfAnotherTypePrintsNoneAndAddsNoMember) {
  // The option -exist forgives an existing set only when its type matches, so creating `peers` as
  // hash:net fails here. No address is added, yet the rule for port 22 still goes in.
  run_capture({"ipset", "create", "peers", "hash:ip"});
  std::string out = capture_stdout([&] { controller.addpeer(peer("a", {}, "22"), "10.1.0.1"); });
  EXPECT_EQ(out, "None\n");
  EXPECT_EQ(sorted_members("peers"), "");
  EXPECT_EQ(saved_input_rules(), peer_rule(22));
}

TEST_F(Peers, AdmissionRunsTheToolsInOrder) {
  test::FakeTools tools;
  tools.add("ipset");
  // This same listing answers each call, so a rule for 443 is always found and none is appended
  // for it. Port 80 is missing from it, which leads to the one append expected below.
  tools.add("iptables",
            "Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\n"
            "num   pkts bytes target     prot opt in     out     source               destination\n"
            "1        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            match-set peers src tcp dpt:443\n");
  capture_stdout([&] {
    controller.addpeer(peer("a", {}, "443"), "10.1.0.1");
    // The port is normalised before it is looked up and used, so "+0080" reaches iptables as "80".
    controller.addpeer(peer("a", {}, "+0080"), "10.1.0.2");
    controller.addpeer(peer("a", {}, "443"), "fd00::1");
  });
  EXPECT_EQ(tools.all_calls(),
            (Calls{{"ipset", "create", "peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                   {"ipset", "-A", "peers", "10.1.0.1"},
                   {"iptables", "-nvL", "-t", "filter", "--line-numbers"},
                   {"ipset", "create", "peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                   {"ipset", "-A", "peers", "10.1.0.2"},
                   {"iptables", "-nvL", "-t", "filter", "--line-numbers"},
                   {"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src", "--dport",
                    "80", "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"},
                   // An address of another family never reaches ipset's add.
                   {"ipset", "create", "peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                   {"iptables", "-nvL", "-t", "filter", "--line-numbers"}}));
}

TEST_F(Peers, IpsetDeletePeersStopsAtTheFirstFailure) {
  run_capture({"ipset", "create", "peers", "hash:net"});
  for (const char* ip : {"10.1.0.1", "10.1.0.3"}) run_capture({"ipset", "add", "peers", ip});
  EXPECT_THROW(controller.ipset_delete_peers({"10.1.0.1", "10.1.0.2", "10.1.0.3"}), CommandFailed);
  EXPECT_EQ(sorted_members("peers"), "10.1.0.3\n");
  test::FakeTools tools;
  tools.add("ipset");
  // An empty list must not start any command.
  controller.ipset_delete_peers({});
  EXPECT_TRUE(tools.all_calls().empty());
}

TEST_F(Peers, DeleteKeepsAddressesOfRemainingPeersAndGoesOnPastFailures) {
  const std::string stored =
      R"([{"host": "a", "ips": ["10.1.0.1", "10.1.0.2"], "token": "gone"}, )"
      R"({"host": "b", "ips": ["10.1.0.2"], "token": "stays"}, )"
      R"({"host": "c", "ips": ["10.1.0.3", "10.1.0.4"], "token": "gone"}, )"
      R"({"host": "d", "ips": ["10.1.0.5", "it's", "x\ny", "fd00::5", "10.1.0.6"], "token": "gone"}])";
  write_text(Utils::peers, stored);
  run_capture({"ipset", "create", "peers", "hash:net"});
  for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) run_capture({"ipset", "add", "peers", ip});

  Json result;
  std::string out;
  {
    // The removals of 10.1.0.1, 10.1.0.5 and 10.1.0.6 fail; the others still
    // go, and each record with a failure gets one line with its whole list.
    // 10.1.0.4 is no member: it counts as removed. Values that are no IPv4
    // address were never members and never reach ipset.
    test::FakeTools tools;
    tools.add_sequence("ipset", {{"", "", 1}, {"", "", 0}, {"", "", 0}, {"", "", 1}, {"", "", 1}, {"", "", 0}});
    out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
    EXPECT_EQ(tools.calls("ipset"), (Calls{{"del", "peers", "10.1.0.1", "-exist"},
                                           {"del", "peers", "10.1.0.3", "-exist"},
                                           {"del", "peers", "10.1.0.4", "-exist"},
                                           {"del", "peers", "10.1.0.5", "-exist"},
                                           {"del", "peers", "10.1.0.6", "-exist"},
                                           {"save"}}));
  }
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(out,
            "Erro ao remover o IP ['10.1.0.1', '10.1.0.2']: Command ['ipset', 'del', 'peers', '10.1.0.1', '-exist'] "
            "returned non-zero exit status 1.\n"
            "Erro ao remover o IP ['10.1.0.5', \"it's\", 'x\\ny', 'fd00::5', '10.1.0.6']: Command ['ipset', 'del', "
            "'peers', '10.1.0.5', '-exist'] returned non-zero exit status 1.\n" +
                kSaveLines);
  EXPECT_EQ(read_text(Utils::peers), R"([{"host": "b", "ips": ["10.1.0.2"], "token": "stays"}])");

  out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "stays"}, nullptr); });
  EXPECT_EQ(out, kSaveLines);
  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n10.1.0.3\n");
  EXPECT_EQ(read_text(Utils::peers), "[]");
}

TEST_F(Peers, DeleteKeepsEveryMemberThatARemainingPeerListsInAnyForm) {
  // b lists a's first two members written another way; a's 192.0.2.7 only
  // lies inside b's network, which is another member.
  write_text(Utils::peers,
             R"([{"host": "a", "ips": ["198.51.100.50/32", "10.0.0.5/24", "192.0.2.7", "10.9.0.1"], "token": "gone"}, )"
             R"({"host": "b", "ips": ["198.51.100.50", "10.0.0.0/24", "192.0.2.0/24"], "token": "stays"}])");
  run_capture({"ipset", "create", "peers", "hash:net"});
  for (const char* ip : {"198.51.100.50", "10.0.0.0/24", "192.0.2.7", "192.0.2.0/24", "10.9.0.1"})
    run_capture({"ipset", "add", "peers", ip});

  Json result;
  std::string out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(out, kSaveLines);
  EXPECT_EQ(sorted_members("peers"), "10.0.0.0/24\n192.0.2.0/24\n198.51.100.50\n");
}

TEST_F(Peers, DeleteThatCannotRewriteTheListLeavesThePeerListedWithoutItsAddressesUntilItRunsAgain) {
  const std::string stored =
      R"([{"host": "a", "ips": ["10.1.0.1", "10.1.0.2"], "token": "gone"}, {"host": "b", "ips": ["10.1.0.2"], "token": "stays"}])";
  const struct {
    const char* why;
    // With the link, only the target's directory is frozen while the link's own stays writable.
    // The deletion must fail there too, and must not put a regular file in the link's place.
    bool through_link;
  } cases[] = {{"the list's directory is read-only", false}, {"the list is a link into a read-only directory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::reset_packet_filter();
    run_capture({"ipset", "create", "peers", "hash:net"});
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) run_capture({"ipset", "add", "peers", ip});
    // Creating the link fails if the name is taken, so the file from SetUp or the previous case
    // goes first.
    std::remove(Utils::peers.c_str());
    std::string held = Utils::peers;
    if (c.through_link) {
      held = kListDir + "/ro/peers.json";
      write_text(held, stored);
      ASSERT_EQ(::symlink("ro/peers.json", Utils::peers.c_str()), 0);
    } else {
      write_text(Utils::peers, stored);
    }
    // Taken before the attempt, so that a temporary file left behind by the failed rewrite would
    // show up as an extra name.
    const std::vector<std::string> names = names_beside_the_list();
    Json result;
    std::string out;
    {
      // The block bounds the read-only state: the guard unmounts at its end, and the second
      // deletion below can then write.
      ReadOnlyMount frozen(c.through_link ? kListDir + "/ro" : kListDir);
      out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
    }
    ASSERT_TRUE(result.is_object() && result.contains("error")) << result;
    EXPECT_NE(result["error"].get<std::string>().find("Read-only file system"), std::string::npos) << result;
    EXPECT_EQ(out, result["error"].get<std::string>() + "\n");
    // Still listed, but closed: its own address is out of the set, the one
    // that the other peer lists stays.
    EXPECT_EQ(read_text(held), stored);
    EXPECT_EQ(sorted_members("peers"), "10.1.0.2\n10.1.0.3\n");
    EXPECT_EQ(names_beside_the_list(), names);
    // A failed rewrite also skips the save, so no rules file appears.
    EXPECT_FALSE(exists(Utils::iptablerules));

    out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(out, kSaveLines);
    EXPECT_EQ(read_text(held), R"([{"host": "b", "ips": ["10.1.0.2"], "token": "stays"}])");
    EXPECT_EQ(sorted_members("peers"), "10.1.0.2\n10.1.0.3\n");
    // The successful run saved the rules. Without this removal the next case would find the file
    // and fail its check that nothing was saved.
    std::remove(Utils::iptablerules.c_str());
  }
}

TEST_F(Peers, DeleteTakesOutOnlyTheAddressesOfTheRecordsItDrops) {
  // Whatever lies beside the list, a file or a dangling link under any name,
  // is neither read nor written: only the dropped record's address leaves.
  const std::string stored = R"([{"host": "a", "ips": ["10.1.0.3"], "token": "gone"}])";
  const std::string elsewhere = "/usr/local/etc/elsewhere";
  const struct {
    const char* beside;
    bool link;
  } cases[] = {{"[\"10.1.0.1\", \"10.1.0.2\"]", false}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link ? "a dangling link" : "a file");
    write_text(Utils::peers, stored);
    run_capture({"ipset", "create", "peers", "-exist", "hash:net"});
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) run_capture({"ipset", "add", "peers", ip, "-exist"});
    const std::string note = Utils::peers + ".removing";
    // The first round leaves a regular file under this name, which would block the link of the
    // second.
    std::remove(note.c_str());
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), note.c_str()), 0);
    } else {
      write_text(note, c.beside);
    }
    const std::vector<std::string> names = names_beside_the_list();
    Json result;
    std::string out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(out, kSaveLines);
    EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n10.1.0.2\n");
    EXPECT_EQ(read_text(Utils::peers), "[]");
    EXPECT_EQ(names_beside_the_list(), names);
    if (c.link) {
      // Writing through the dangling link would have created its target.
      EXPECT_FALSE(std::filesystem::exists(elsewhere));
    } else {
      EXPECT_EQ(read_text(note), c.beside);
    }
  }
}

// The cases are a missing file, a record without a token, a matching record without `ips`, one
// whose `ips` is a string, and text that is no JSON. A malformed record refuses the whole
// deletion, even when it is not known to match.
TEST_F(Peers, DeleteFailuresArePrintedAndReturnedBeforeAnyChange) {
  const struct {
    const char* stored;
  } cases[] = {{nullptr}, {"[{\"host\": \"a\", \"ips\": [\"10.1.0.1\"]}]"},
               {"[{\"token\": \"gone\", \"host\": \"a\"}]"}, {"[{\"token\": \"gone\", \"ips\": \"10.1.0.1\"}]"},
               {"not json"}};
  run_capture({"ipset", "create", "peers", "hash:net"});
  // This is the address the malformed records name, so its presence at the end shows that the set
  // was left alone.
  run_capture({"ipset", "add", "peers", "10.1.0.1"});
  for (const auto& c : cases) {
    if (c.stored) {
      write_text(Utils::peers, c.stored);
    } else {
      std::remove(Utils::peers.c_str());
    }
    Json result;
    std::string out = capture_stdout([&] { result = controller.delete_peer(models::AddPeer{.token = "gone"}, nullptr); });
    ASSERT_TRUE(result.is_object() && result.contains("error")) << result;
    EXPECT_EQ(out, result["error"].get<std::string>() + "\n");
    if (c.stored) {
      EXPECT_EQ(read_text(Utils::peers), c.stored);
    }
    EXPECT_FALSE(exists(Utils::iptablerules));
  }
  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n");
}

// The ways of failing differ: get_peers prints a line and gives an empty array for text it cannot
// parse, but throws when the file is missing. one_peer returns that failure as an object with
// `error`.
TEST_F(Peers, ReadingThePeerList) {
  write_text(Utils::peers, "");
  Json result;
  std::string out = capture_stdout([&] { result = controller.get_peers(); });
  EXPECT_EQ(result, Json::array());
  EXPECT_EQ(out, "Invalid JSON in " + Utils::peers + ": line 1 column 1\n");

  // When two records share a token, the first in the list is returned.
  write_text(Utils::peers, R"([{"token": "t", "n": 1}, {"token": "t", "n": 2}])");
  EXPECT_EQ(controller.one_peer("t"), Json::parse(R"({"token": "t", "n": 1})"));

  std::remove(Utils::peers.c_str());
  EXPECT_THROW(controller.get_peers(), FileError);
  EXPECT_TRUE(controller.one_peer("t").contains("error"));
}

}  // namespace
}  // namespace vorn::controllers::regular
