// The edge and peer lists carried into the edges set and the documents, the
// VOD address restore and the list-file helpers, against the real ipset in
// the sandbox (fake tools where an argument list or a failure is the point).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::read_text;
using test::write_text;
using Calls = std::vector<std::vector<std::string>>;

// An edge list entry as edge management stores it.
Json edge(const std::string& host) {
  Json record = Json::parse(R"({"id": "0a1b2c3d", "group": null, "description": null, "label": null})");
  record["host"] = host;
  record["port"] = 8080;
  record["name"] = "edge-" + host;
  return record;
}

// Order and repeats are kept: a host given twice yields two records. The tests of distinct
// addresses depend on that.
Json edge_list(const std::vector<std::string>& hosts) {
  Json list = Json::array();
  for (const auto& host : hosts) list.push_back(edge(host));
  return list;
}

using test::sorted_set_members;

// Decided by the exit status alone, so a failure of ipset for some other reason also reads as a
// missing set. While a fake ipset is installed, the answer would be the fake's.
bool set_exists(const std::string& set) { return test::run_program({"ipset", "list", "-name", set}).status == 0; }

// Keeps a missing file (nullopt) apart from an empty one (""). A test can thus compare with an
// optional and check in one step that a file was neither changed nor created.
std::optional<std::string> content(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_text(path);
}

// A directory made read-only for the life of the guard: a bind mount over
// itself, remounted read-only (the sandbox's mounts are private to it).
class ReadOnlyDir {
 public:
  // Two mounts are needed: Linux ignores MS_RDONLY on the call that makes a bind mount, so
  // read-only has to come from a remount of it. The second call is skipped when the first fails,
  // which leaves errno describing the step that failed.
  explicit ReadOnlyDir(std::string dir) : dir_(std::move(dir)) {
    ok_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (ok_) ok_ = ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  // MNT_DETACH takes the mount away even if something under it is still open. A plain unmount
  // could fail as busy and leave the directory read-only for whatever runs next.
  ~ReadOnlyDir() { ::umount2(dir_.c_str(), MNT_DETACH); }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

class ListsTest : public test::SandboxTest {};

// ---------------------------------------------------------------- add_edge_rules

TEST_F(ListsTest, AddEdgeRulesFillsEdgesSetAndAppendsOneGroupWithDistinctAddresses) {
  write_text(Utils::edges, edge_list({"10.1.0.1", "10.1.0.2", "10.1.0.1"}).dump());
  // The existing group and the member after the list are there to show what is carried over: both
  // must come back unchanged, with the new group placed behind the existing one.
  write_text(Utils::ipsetlist,
             R"({"list": [{"name": "origin", "type": "hash:net", "values": ["10.0.0.1"], "ssh": []}], )"
             R"("comment": "keep"})");

  EXPECT_EQ(test::capture_stdout([] { Utils::add_edge_rules(ModePair{"origin", "10.0.0.1"}); }), "");

  // Members are compared in sorted form because a hash set lists them in an order of its own.
  EXPECT_EQ(sorted_set_members("edges"), (std::vector<std::string>{"10.1.0.1", "10.1.0.2"}));
  // Compared as text, not as parsed JSON, so the two-space indentation, the order of the members
  // and the absence of a final line end are all pinned.
  EXPECT_EQ(read_text(Utils::ipsetlist), R"({
  "list": [
    {
      "name": "origin",
      "type": "hash:net",
      "values": [
        "10.0.0.1"
      ],
      "ssh": []
    },
    {
      "name": "edges",
      "type": "hash:net",
      "values": [
        "10.1.0.1",
        "10.1.0.2"
      ],
      "ssh": []
    }
  ],
  "comment": "keep"
})");
}

TEST_F(ListsTest, AddEdgeRulesSkipsHostsThatCouldBeMisreadAndIgnoresIpsetStatus) {
  FakeTools tools;
  // Every ipset call fails with status 1. The run must still go through all hosts and record the
  // accepted ones in the document, without printing the failures.
  tools.add("ipset", "", "ipset: failed\n", 1);
  write_text(Utils::edges, edge_list({"10.1.0.1", "-exist", "edge.example", "edge-2.example", "10.1.0.0/24", "10.0.0.1 ",
                                      "-edge.example", "edge_1", "10.1.0.300", "10.1.0.1"})
                               .dump());
  write_text(Utils::ipsetlist, R"({"list": []})");

  // One line for each refused entry, in list order and with the text as it stood, including the
  // space after 10.0.0.1.
  EXPECT_EQ(test::capture_stdout([] { Utils::add_edge_rules(std::string("origin")); }),
            "Endereço inválido ignorado: -exist\n"
            "Endereço inválido ignorado: 10.0.0.1 \n"
            "Endereço inválido ignorado: -edge.example\n"
            "Endereço inválido ignorado: edge_1\n"
            "Endereço inválido ignorado: 10.1.0.300\n");

  // Creation is repeated before each address. With -exist, ipset accepts a set that is already
  // there, so the repeats do no harm.
  const std::vector<std::string> create = {"create", "edges", "hash:net", "-exist"};
  EXPECT_EQ(tools.calls("ipset"), (Calls{create,
                                         {"add", "edges", "10.1.0.1", "-exist"},
                                         create,
                                         {"add", "edges", "edge.example", "-exist"},
                                         create,
                                         {"add", "edges", "[edge-2.example]", "-exist"},
                                         create,
                                         {"add", "edges", "10.1.0.0/24", "-exist"},
                                         create,
                                         {"add", "edges", "10.1.0.1", "-exist"}}));
  EXPECT_EQ(read_json_file(Utils::ipsetlist)["list"][0]["values"],
            Json::parse(R"(["10.1.0.1", "edge.example", "edge-2.example", "10.1.0.0/24"])"));
}

TEST_F(ListsTest, AddEdgeRulesAddsToTheFirstEdgesGroupOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"new address after the old, none removed", {"10.1.0.2", "10.1.0.9"},
       R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.1.0.9", "10.1.0.8"], "ssh": []}]})",
       R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.1.0.9", "10.1.0.8", "10.1.0.2"], "ssh": []}]})"},
      {"second edges group untouched", {"10.1.0.2"},
       R"({"list": [{"name": "edges", "values": []}, {"name": "edges", "values": []}]})",
       R"({"list": [{"name": "edges", "values": ["10.1.0.2"]}, {"name": "edges", "values": []}]})"},
      {"every address present: same content, indented", {"10.1.0.2"},
       R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.1.0.2"], "ssh": [], "x": "\u00e9"}]})",
       R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.1.0.2"], "ssh": [], "x": "\u00e9"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.add("ipset");
    write_text(Utils::edges, edge_list(c.hosts).dump());
    write_text(Utils::ipsetlist, c.before);
    Utils::add_edge_rules(std::string("origin"));
    // The expected text goes through the same indenting writer, so the cases can be given on one
    // line while the file is still compared character by character.
    EXPECT_EQ(read_text(Utils::ipsetlist), dump_indented(Json::parse(c.after), 2));
  }
}

TEST_F(ListsTest, AddEdgeRulesReadsTheModesEdgeListAndCreatesAMissingDocument) {
  struct Case {
    const char* what;
    ModeValue mode;
    std::string edge_file;
    std::string document;
    std::string untouched;
  };
  // Only the vod mode, as plain text or as the first half of a pair, selects the VOD edge list and
  // document. The other modes listed here share the ordinary ones.
  const Case cases[] = {
      {"plain vod", std::string("vod"), Utils::edgesvod, Utils::vodjson, Utils::ipsetlist},
      {"vod pair", ModePair{"vod", "10.0.0.1"}, Utils::edgesvod, Utils::vodjson, Utils::ipsetlist},
      {"edge", ModePair{"edge", "10.0.0.1"}, Utils::edges, Utils::ipsetlist, Utils::vodjson},
      {"distribution", std::string("distribution"), Utils::edges, Utils::ipsetlist, Utils::vodjson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both documents go before each case: one left by the case before would defeat the check that
    // the other document is not created, and the missing-document path would not be taken.
    fs::remove(Utils::ipsetlist);
    fs::remove(Utils::vodjson);
    write_text(c.edge_file, edge_list({"10.1.0.5"}).dump());
    Utils::add_edge_rules(c.mode);
    EXPECT_EQ(content(c.document),
              dump_indented(Json::parse(R"({"list": [{"name": "edges", "type": "hash:net", )"
                                        R"("values": ["10.1.0.5"], "ssh": []}]})"),
                            2));
    EXPECT_FALSE(fs::exists(c.untouched));
    // The set is called edges in the vod mode too; only the files differ. It lives on between
    // cases, so adding the same address again must leave it with a single member.
    EXPECT_EQ(sorted_set_members("edges"), std::vector<std::string>{"10.1.0.5"});
    // Without this, a later case that read the wrong list would find an old one with the same
    // address and pass.
    fs::remove(c.edge_file);
  }
}

TEST_F(ListsTest, AddEdgeRulesWithAnEmptyListRunsNothingAndCreatesNothing) {
  // An empty object and an empty string count as an empty list, just like an empty array. A JSON
  // null does not: the next test expects it to raise.
  for (const char* empty : {"[]", "{}", "\"\""}) {
    SCOPED_TRACE(empty);
    FakeTools tools;
    tools.add("ipset");
    write_text(Utils::edges, empty);
    Utils::add_edge_rules(std::string("origin"));
    EXPECT_TRUE(tools.calls("ipset").empty());
    // An empty list ends the work before the document is touched, so a missing document is not
    // created either.
    EXPECT_FALSE(fs::exists(Utils::ipsetlist));
  }
}

TEST_F(ListsTest, AddEdgeRulesRaisesWithoutWritingOnBadFiles) {
  struct Case {
    const char* what;
    std::optional<std::string> edges;
    std::string document;
    // Shows how far the run got. One accepted address costs two calls, create and add, so 2 means
    // that one address had already reached the set, and 0 means that the failure came before any
    // command.
    std::size_t commands;  // ipset calls made before the failure
  };
  const std::string good_doc = R"({"list": []})";
  const std::string edges_a = edge_list({"10.1.0.1"}).dump();
  // A document that cannot be parsed fails with 0 calls, so it is read before the first command.
  // One that parses but has the wrong shape fails with 2, since its groups are looked at only
  // after the addresses went to the set. A record without a host stops the run at that record,
  // after the earlier ones were added.
  const Case cases[] = {
      {"edge list missing", std::nullopt, good_doc, 0},
      {"edge list not JSON", "[{", good_doc, 0},
      {"edge list a number", "7", good_doc, 0},
      {"edge list null", "null", good_doc, 0},
      {"document not JSON", edges_a, R"({"list": [)", 0},
      {"document not UTF-8", edges_a, "{\"list\": [\"\xff\"]}", 0},
      {"second record without host", "[" + edge("10.1.0.1").dump() + ", {\"port\": 1}]", good_doc, 2},
      {"host not text", R"([{"host": 10}])", good_doc, 0},
      {"document without list", edges_a, R"({"lists": []})", 2},
      {"group without name before edges", edges_a, R"({"list": [{"type": "hash:net"}, {"name": "edges"}]})", 2},
      {"edges group without values", edges_a, R"({"list": [{"name": "edges"}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.add("ipset");
    // A nullopt in the case must mean that the file is absent, so the list of the previous case
    // has to go first.
    fs::remove(Utils::edges);
    if (c.edges) write_text(Utils::edges, *c.edges);
    write_text(Utils::ipsetlist, c.document);
    // EXPECT_THROW also accepts classes derived from Error, so this does not pin which kind of
    // failure each case raises.
    EXPECT_THROW(Utils::add_edge_rules(std::string("origin")), Error);
    // The document must be unchanged to the byte even where addresses had already gone into the
    // set: it is written only once everything has succeeded.
    EXPECT_EQ(read_text(Utils::ipsetlist), c.document);
    EXPECT_EQ(tools.calls("ipset").size(), c.commands);
  }
}

// ---------------------------------------------------------------- load_vod

// The streaming engine's file naming a VOD server (or not).
void write_engine(const std::string& vod_line) {
  // The caller supplies the line with its own line end. An empty string gives a file with no vod
  // key at all.
  write_text(Utils::engine, "mode: origin\norigin: 10.0.0.1\n" + vod_line);
}

TEST_F(ListsTest, LoadVodWithoutAnAddressEmptiesTheSetAndStops) {
  for (const char* line : {"", "vod: \n", "vod: null\n", "vod: 127.0.0.1\n"}) {
    SCOPED_TRACE(line);
    // The set is given a member first, so that emptying it can be told from never having filled
    // it.
    test::run_capture({"ipset", "create", "vod", "hash:net", "-exist"});
    test::run_capture({"ipset", "add", "vod", "10.9.9.9", "-exist"});
    write_engine(line);

    EXPECT_EQ(test::capture_stdout([] { Utils::load_vod(std::string("origin")); }),
              "Members for block vod cleared successfully.\n");
    EXPECT_TRUE(sorted_set_members("vod").empty());
    // The set itself must survive, empty, and be the only one: clearing neither destroys it nor
    // creates another.
    EXPECT_EQ(test::run_capture({"ipset", "list", "-name"}), "vod\n");
    // The run stops before the peer list is handled. With an address present, as in the next test,
    // a missing list would have been created here.
    EXPECT_FALSE(fs::exists(Utils::peers));
  }
}

TEST_F(ListsTest, LoadVodCreatesAMissingSetWithTheAddressAndResetsAMissingPeerList) {
  write_engine("vod: 10.5.0.1\n");

  // The notice comes from finding no such set. It does not end the run: the set is then created
  // and given the address.
  EXPECT_EQ(test::capture_stdout([] { Utils::load_vod(ModePair{"origin", "10.0.0.1"}); }),
            "O conjunto 'vod' não existe.\n");
  EXPECT_EQ(sorted_set_members("vod"), std::vector<std::string>{"10.5.0.1"});
  // The space between the brackets is part of the text that the reset writes, so this tells a
  // reset list from one that some test wrote as [].
  EXPECT_EQ(content(Utils::peers), "[ ]");
}

TEST_F(ListsTest, LoadVodReadsTheVodEngineFileForTheVodMode) {
  write_text(Utils::enginevod, "origin: 10.0.0.1\nvod: 10.5.0.2\n");
  write_engine("vod: 10.5.0.1\n");
  Utils::load_vod(std::string("vod"));
  EXPECT_EQ(sorted_set_members("vod"), std::vector<std::string>{"10.5.0.2"});
}

// ipset resolves a host name itself; the sandbox's own /etc/hosts names them.
TEST_F(ListsTest, HostNamesReadFromFilesReachTheSetsResolved) {
  // The names are appended to what the file already holds, so entries that other lookups need
  // remain. The lookup is thus answered locally, without a name server.
  write_text("/etc/hosts", read_text("/etc/hosts") + "10.7.0.1 edge-one.example.net\n10.7.0.2 vod.example.net\n");
  write_text(Utils::edges, edge_list({"edge-one.example.net"}).dump());
  write_text(Utils::ipsetlist, R"({"list": []})");
  write_engine("vod: vod.example.net\n");

  // Both calls run under one capture. The only line comes from load_vod, so the host name in the
  // edge list was accepted without a word.
  EXPECT_EQ(test::capture_stdout([] {
              Utils::add_edge_rules(std::string("origin"));
              Utils::load_vod(std::string("origin"));
            }),
            "O conjunto 'vod' não existe.\n");
  EXPECT_EQ(sorted_set_members("edges"), std::vector<std::string>{"10.7.0.1"});
  EXPECT_EQ(sorted_set_members("vod"), std::vector<std::string>{"10.7.0.2"});
  // The sets hold the resolved addresses, while the document keeps the name as it was given in the
  // list.
  EXPECT_EQ(read_json_file(Utils::ipsetlist)["list"][0]["values"], Json::parse(R"(["edge-one.example.net"])"));
}

TEST_F(ListsTest, LoadVodBringsInAPeerListOnlyWhenItHoldsSomething) {
  const std::string document =
      R"({"list": [{"name": "peers", "type": "hash:net", "values": [], "ssh": []}]})";
  struct Case {
    const char* what;
    std::optional<std::string> peers;
    std::string peers_after;
    std::string document_after;
    bool raises = false;
  };
  // Zero bytes are treated like a missing file and replaced by an empty array. Anything longer is
  // parsed: an empty array with white space around it is left as it stands, while a lone line end
  // is a syntax error. With one peer, the address and port 7000 are carried into the peers group
  // of the document.
  const Case cases[] = {
      {"missing", std::nullopt, "[ ]", document},
      {"zero bytes", "", "[ ]", document},
      {"white space around an empty array is not blank: the list is read, not reset", " [ ]\n", " [ ]\n",
       document},
      {"a line end alone is not blank: its syntax error is raised", "\n", "\n", document, true},
      {"one peer", R"([{"ips": ["10.6.0.1"], "host": "p", "port": 7000}])",
       R"([{"ips": ["10.6.0.1"], "host": "p", "port": 7000}])",
       R"({"list": [{"name": "peers", "type": "hash:net", "values": ["10.6.0.1"], )"
       R"("ssh": [{"dstport": 7000, "target": "ACCEPT", "protocol": "tcp"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_engine("vod: 10.5.0.1\n");
    fs::remove(Utils::peers);
    if (c.peers) write_text(Utils::peers, *c.peers);
    write_text(Utils::ipsetlist, document);
    if (c.raises)
      EXPECT_THROW(Utils::load_vod(std::string("origin")), JsonError);
    else
      Utils::load_vod(std::string("origin"));
    // In the raising case the list must still hold its lone line end: a list that cannot be parsed
    // is not replaced.
    EXPECT_EQ(content(Utils::peers), c.peers_after);
    EXPECT_EQ(read_text(Utils::ipsetlist), c.document_after);
    // The set outlives each case, so this also shows that running load_vod again leaves the
    // address as the sole member.
    EXPECT_EQ(sorted_set_members("vod"), std::vector<std::string>{"10.5.0.1"});
  }
}

TEST_F(ListsTest, LoadVodSkipsAnAddressThatIsNotOneButStillResetsThePeerList) {
  // Each value would be misread or refused as an ipset argument: a leading dash, a carriage return
  // left at the end of the line, a second word after a space, or an octet above 255.
  for (const char* bad : {"-exist", "-vod.example", "10.5.0.1\r", "10.5.0.1 -exist", "10.5.0.256"}) {
    SCOPED_TRACE(bad);
    fs::remove(Utils::peers);
    write_engine(std::string("vod: ") + bad + "\n");

    // The missing-set notice comes first and appears in every round, because a refused address
    // never leads to the set being created.
    EXPECT_EQ(test::capture_stdout([] { Utils::load_vod(std::string("origin")); }),
              "O conjunto 'vod' não existe.\n" + std::string("Endereço inválido ignorado: ") + bad + "\n");
    EXPECT_FALSE(set_exists("vod"));
    // A bad VOD address does not hold back the peer list: the missing list is still written as an
    // empty array.
    EXPECT_EQ(content(Utils::peers), "[ ]");
  }
}

TEST_F(ListsTest, LoadVodPrintsAFailedSetCommandAndStillResetsThePeerList) {
  // These are the three commands in the order load_vod issues them when the set is missing: names,
  // create, add. The add uses the short -A form and no -exist, unlike the one for edges.
  const std::vector<std::string> create = {"create", "vod", "hash:net", "-exist"};
  const std::vector<std::string> add = {"-A", "vod", "10.5.0.1"};
  const std::vector<std::string> names = {"list", "-name"};
  struct Case {
    const char* what;
    std::vector<test::Answer> answers;
    Calls calls;
    std::vector<std::string> failed;
  };
  // The fake gives its answers in order. The first is always an empty list of names, which makes
  // the set count as missing. If creation then fails with status 1, no add may follow; if the add
  // fails with status 2, all three commands have been run.
  const Case cases[] = {
      {"creation fails, add skipped", {{"", "", 0}, {"", "ipset: bad\n", 1}}, {names, create}, create},
      {"add fails", {{"", "", 0}, {"", "", 0}, {"", "ipset: bad\n", 2}}, {names, create, add}, add},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.add_sequence("ipset", c.answers);
    fs::remove(Utils::peers);
    write_engine("vod: 10.5.0.1\n");
    std::vector<std::string> failed_argv = {"ipset"};
    failed_argv.insert(failed_argv.end(), c.failed.begin(), c.failed.end());
    // The last answer is the one that fails, so its status is the one the printed message must
    // carry.
    const int status = c.answers.back().status;

    // The expected line is built from the same exception type with the same arguments and status,
    // so it follows any change in that wording. The failure is printed, not raised.
    EXPECT_EQ(test::capture_stdout([] { Utils::load_vod(std::string("origin")); }),
              "O conjunto 'vod' não existe.\n" +
                  std::string(CommandFailed(failed_argv, status, 0, false).what()) + "\n");
    EXPECT_EQ(tools.calls("ipset"), c.calls);
    EXPECT_EQ(content(Utils::peers), "[ ]");
  }
}

// ---------------------------------------------------------------- add_peers_rules

TEST_F(ListsTest, AddPeersRulesWritesTheDocumentAsOneLine) {
  struct Case {
    const char* what;
    std::string peers;
    std::string before;
    std::string after;
  };
  const std::string record =
      R"({"oid": 1, "name": "p1", "ips": ["10.2.0.1", "10.2.0.2"], "host": "p1.example", "port": 8443, )"
      R"("peering": "WAITING_PEER", "token": "abcdefghijABCDEFGHIJ0123456789abcdefghij", "network_protocol": "v4only"})";
  const Case cases[] = {
      {"addresses replace the old, host stands in for empty ips, one entry per port",
       "[" + record + R"(, {"ips": [], "host": "10.2.0.3", "port": 8443}])",
       R"({"list": [{"name": "peers", "type": "hash:net", "values": ["10.9.0.1"], "ssh": []}]})",
       R"({"list": [{"name": "peers", "type": "hash:net", "values": ["10.2.0.1", "10.2.0.2", "10.2.0.3"], )"
       R"("ssh": [{"dstport": 8443, "target": "ACCEPT", "protocol": "tcp"}]}]})"},
      {"a port already opened, with any target, adds nothing; an equal number counts",
       R"([{"ips": ["10.2.0.1"], "port": 80}, {"ips": ["10.2.0.1"], "port": 443}])",
       R"({"list": [{"name": "peers", "values": [], "ssh": [{"dstport": 80, "target": "DROP", "protocol": "udp"}, )"
       R"({"dstport": 443.0, "target": "ACCEPT", "protocol": "tcp"}]}]})",
       R"({"list": [{"name": "peers", "values": ["10.2.0.1", "10.2.0.1"], "ssh": [{"dstport": 80, "target": "DROP", )"
       R"("protocol": "udp"}, {"dstport": 443.0, "target": "ACCEPT", "protocol": "tcp"}]}]})"},
      {"a port given as text is not the number",
       R"([{"ips": ["10.2.0.1"], "port": "80"}])",
       R"({"list": [{"name": "peers", "values": [], "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]}]})",
       R"({"list": [{"name": "peers", "values": ["10.2.0.1"], "ssh": [{"dstport": 80, "target": "ACCEPT", )"
       R"("protocol": "tcp"}, {"dstport": "80", "target": "ACCEPT", "protocol": "tcp"}]}]})"},
      {"no peers group: groups kept, other members dropped, indentation gone",
       R"([{"ips": ["10.2.0.1"], "port": 80}])",
       "{\n  \"version\": 2,\n  \"list\": [\n    {\"name\": \"vod\", \"values\": [\"10.5.0.1\"]}\n  ]\n}",
       R"({"list": [{"name": "vod", "values": ["10.5.0.1"]}]})"},
      {"two peers groups both get every address twice and the same entries",
       R"([{"ips": ["10.2.0.1"], "port": 80}])",
       R"({"list": [{"name": "peers", "ssh": []}, {"name": "Caf\u00e9"}, {"name": "peers", "values": ["x"], "ssh": []}]})",
       R"({"list": [{"name": "peers", "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}], )"
       R"("values": ["10.2.0.1", "10.2.0.1"]}, {"name": "Caf\u00e9"}, {"name": "peers", "values": ["10.2.0.1", "10.2.0.1"], )"
       R"("ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(Utils::peers, c.peers);
    write_text(Utils::ipsetlist, c.before);
    EXPECT_EQ(test::capture_stdout([] { Utils::add_peers_rules(); }), "");
    // Compared as text, which pins the one-line form and the place of the members: a group that
    // had no values gets them after its ssh entries. Top-level members other than the list are
    // gone, as the version in the fourth case shows.
    EXPECT_EQ(read_text(Utils::ipsetlist), c.after);
    // The peer list is only read here, so it must keep its exact text.
    EXPECT_EQ(read_text(Utils::peers), c.peers);
  }
}

TEST_F(ListsTest, AddPeersRulesLeavesTheDocumentAloneWhenThereIsNothingToDo) {
  const std::string peer = R"([{"ips": ["10.2.0.1"], "port": 80}])";
  // The text breaks off after a token, so its syntax error falls in a document that holds a
  // secret. The message printed for it must not quote that text.
  const std::string invalid = "{\"list\": [{\"token\": \"s3cr3tT0ken\"";
  struct Case {
    const char* what;
    std::optional<std::string> peers;
    std::string document;
    std::string output;
  };
  // A missing peer list and a document with broken syntax are reported on one line and do not
  // raise. An empty peer list, a null document and an empty object end the work in silence.
  const Case cases[] = {
      {"peer list missing", std::nullopt, R"({"list": []})", FileError(Utils::peers, ENOENT).what() + std::string("\n")},
      {"peer list empty array", "[]", "{\n  \"list\": []\n}", ""},
      {"peer list empty object", "{}", "{\n  \"list\": []\n}", ""},
      {"document null", peer, "null", ""},
      {"document empty object", peer, "{}", ""},
      {"document not JSON: line and column only", peer, invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Utils::peers);
    if (c.peers) write_text(Utils::peers, *c.peers);
    write_text(Utils::ipsetlist, c.document);
    std::string expected = c.output;
    // The expected message comes from parsing the same text under the same file name, so the
    // position it gives need not be written out by hand.
    if (c.document == invalid) {
      try {
        parse_json(invalid, Utils::ipsetlist);
      } catch (const JsonError& e) {
        expected = e.what() + std::string("\n");
      }
      // This checks the expected text itself. If the parser quoted the document, both sides of the
      // comparison below would contain the token and still be equal.
      ASSERT_EQ(expected.find("s3cr3t"), std::string::npos);
    }
    EXPECT_EQ(test::capture_stdout([] { Utils::add_peers_rules(); }), expected);
    EXPECT_EQ(read_text(Utils::ipsetlist), c.document);
  }
}

TEST_F(ListsTest, AddPeersRulesRaisesWithoutWritingOnBadEntries) {
  const std::string group = R"({"list": [{"name": "peers", "values": [], "ssh": []}]})";
  const std::string peer = R"([{"ips": ["10.2.0.1"], "port": 80}])";
  struct Case {
    const char* what;
    std::string peers;
    std::optional<std::string> document;
  };
  // Here failures reach the caller, unlike in the test before: a broken peer list raises where a
  // missing one is printed, and a missing document raises where a broken one is printed. The rest
  // parse but lack a member that is needed or have the wrong kind of value.
  const Case cases[] = {
      {"peer list not JSON", "[{", group},
      {"peer list a number", "3", group},
      {"document missing", peer, std::nullopt},
      {"document an array", peer, "[1]"},
      {"group without name", peer, R"({"list": [{"values": []}]})"},
      {"peers group without ssh", peer, R"({"list": [{"name": "peers", "values": []}]})"},
      {"entry without dstport", peer, R"({"list": [{"name": "peers", "ssh": [{"target": "ACCEPT"}]}]})"},
      {"peer without port", R"([{"ips": ["10.2.0.1"]}])", group},
      {"peer without ips", R"([{"host": "10.2.0.1", "port": 80}])", group},
      {"empty ips and no host", R"([{"ips": [], "port": 80}])", group},
      {"peer not an object", R"(["10.2.0.1"])", group},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(Utils::peers, c.peers);
    fs::remove(Utils::ipsetlist);
    if (c.document) write_text(Utils::ipsetlist, *c.document);
    EXPECT_THROW(Utils::add_peers_rules(), Error);
    // Covers both outcomes: an existing document keeps its text, and one that was missing is not
    // created by the failed run.
    EXPECT_EQ(content(Utils::ipsetlist), c.document);
  }
}

TEST_F(ListsTest, AddPeersRulesThatCannotWriteKeepsTheOldDocument) {
  const std::string before = R"({"list": [{"name": "peers", "values": ["10.9.0.1"], "ssh": []}]})";
  write_text(Utils::peers, R"([{"ips": ["10.2.0.1"], "port": 80}])");
  write_text(Utils::ipsetlist, before);
  // The directory is frozen rather than the file, and only after both files are in place, since
  // nothing can be written there afterwards. The guard lifts the mount when the test ends, also
  // when the assertion below stops it early.
  ReadOnlyDir frozen(fs::path(Utils::ipsetlist).parent_path());
  ASSERT_TRUE(frozen.ok()) << std::strerror(errno);

  // A failed write is printed with the document's own path and the read-only error, and does not
  // raise.
  EXPECT_EQ(test::capture_stdout([] { Utils::add_peers_rules(); }),
            FileError(Utils::ipsetlist, EROFS).what() + std::string("\n"));
  EXPECT_EQ(read_text(Utils::ipsetlist), before);
}

// ---------------------------------------------------------------- addEdgesRules

TEST_F(ListsTest, AddEdgesRulesOnlyReadsAndPrintsOneLineOnFailure) {
  // The document needs at least one group for the port of an entry to matter, as the cases with
  // and without a group show.
  const std::string one_group = R"({"list": [{"name": "edges", "values": []}]})";
  const std::string edges_ok = edge_list({"10.1.0.1"}).dump();
  const std::string unexpected = "An unexpected error occurred: ";
  struct Case {
    const char* what;
    ModeValue mode;
    std::optional<std::string> edges;
    std::optional<std::string> document;
    std::string output;  // a line ending in ":" + " " is a prefix only
  };
  // An empty or null edge list ends the run before the document is opened, so its absence goes
  // unnoticed. The port is read once for each group: the entry without one fails with one group
  // and passes in silence with none.
  const Case cases[] = {
      {"well-formed", std::string("origin"), edges_ok, one_group, ""},
      {"empty list, document missing", std::string("origin"), "[]", std::nullopt, ""},
      {"null list, document missing", std::string("origin"), "null", std::nullopt, ""},
      {"edge list missing", std::string("origin"), std::nullopt, one_group,
       "File not found: " + Utils::edges + "\n"},
      {"vod edge list missing", ModePair{"vod", ""}, std::nullopt, one_group,
       "File not found: " + Utils::edgesvod + "\n"},
      {"document missing", std::string("origin"), edges_ok, std::nullopt,
       "File not found: " + Utils::ipsetlist + "\n"},
      {"edge list not JSON", std::string("origin"), "[{", one_group, unexpected},
      {"document not JSON", std::string("origin"), edges_ok, "{", unexpected},
      {"document an array", std::string("origin"), edges_ok, "[]", unexpected},
      {"document list null", std::string("origin"), edges_ok, R"({"list": null})", unexpected},
      {"group not an object", std::string("origin"), edges_ok, R"({"list": [3]})", unexpected},
      {"entry without port, one group", std::string("origin"), R"([{"host": "10.1.0.1"}])", one_group, unexpected},
      {"entry without port, no group", std::string("origin"), R"([{"host": "10.1.0.1"}])", R"({"list": []})", ""},
      {"port an object", std::string("origin"), R"([{"host": "10.1.0.1", "port": {}}])", one_group, unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& path : {Utils::edges, Utils::edgesvod, Utils::ipsetlist}) fs::remove(path);
    // The path is asked of the code for the mode of the case, so the vod case refers to the VOD
    // edge list without naming it here.
    const std::string edge_file = Utils::get_edge_file_path(c.mode);
    if (c.edges) write_text(edge_file, *c.edges);
    if (c.document) write_text(Utils::ipsetlist, *c.document);

    const std::string out = test::capture_stdout([&] { Utils::addEdgesRules(c.mode); });
    // For these cases only the start of the line is fixed, because the rest is the text of
    // whatever exception was caught. The count of line ends makes sure that it stays on a single
    // line.
    if (c.output == unexpected) {
      EXPECT_EQ(out.rfind(unexpected, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
    // Whatever the outcome, neither file may be changed, and one that was missing must not appear.
    EXPECT_EQ(content(edge_file), c.edges);
    EXPECT_EQ(content(Utils::ipsetlist), c.document);
  }
}

// ---------------------------------------------------------------- list-file helpers

TEST_F(ListsTest, WriteFileResetsAListToAnEmptyArray) {
  Utils::write_file(Utils::peers);
  EXPECT_EQ(read_text(Utils::peers), "[ ]");
  write_text(Utils::peers, R"([{"host": "p"}])");
  Utils::write_file(Utils::peers);
  EXPECT_EQ(read_text(Utils::peers), "[ ]");

  // Its directory does not exist, so the write has to fail. The failure is one printed line naming
  // the path; it is not raised, and the directory is not created.
  const std::string nowhere = "/usr/local/etc/none/peers.json";
  const std::string out = test::capture_stdout([&] { Utils::write_file(nowhere); });
  EXPECT_NE(out.find(nowhere), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(fs::exists(fs::path(nowhere).parent_path()));
}

TEST_F(ListsTest, AddEdgesJsonCreatesAMissingEdgeListOnceAndNeverRewritesOne) {
  EXPECT_EQ(test::capture_stdout([] { Utils::addEdgesJson(); }),
            "Arquivo edges.json criado e conteúdo adicionado com sucesso.\n");
  // This list starts as [] without the space that write_file puts between the brackets.
  EXPECT_EQ(read_text(Utils::edges), "[]");
  // Being there is all that counts: an empty file or one that is not JSON is reported as found and
  // left as it is.
  for (const char* held : {"[]", "", "not json"}) {
    write_text(Utils::edges, held);
    EXPECT_EQ(test::capture_stdout([] { Utils::addEdgesJson(); }), "edges.json encontrado.\n");
    EXPECT_EQ(read_text(Utils::edges), held);
  }

  // With the directory gone the list can be neither found nor created, which leads to the error
  // line. The directory must not be made on the way.
  fs::remove_all(fs::path(Utils::edges).parent_path());
  const std::string out = test::capture_stdout([] { Utils::addEdgesJson(); });
  EXPECT_EQ(out.rfind("Ocorreu um erro: ", 0), 0u) << out;
  EXPECT_NE(out.find(Utils::edges), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::path(Utils::edges).parent_path()));
}

TEST_F(ListsTest, CheckIsBlankFileIsTrueOnlyForZeroCharacters) {
  const std::string path = "/usr/local/etc/qor/blank";
  // White space counts as content: a single line end or space already makes the file not blank,
  // which is why load_vod goes on to parse such a list.
  const struct {
    const char* text;
    bool blank;
  } cases[] = {{"", true}, {"\n", false}, {" ", false}, {"[ ]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    EXPECT_EQ(Utils::checkIsBlankFile(path), c.blank);
  }
  // A missing file is an error and not a blank one, so a caller has to deal with absence on its
  // own.
  EXPECT_THROW(Utils::checkIsBlankFile("/usr/local/etc/qor/missing"), FileError);
}

// ---------------------------------------------------------------- whole-file writes

TEST_F(ListsTest, WritersReplaceTheFileSoAReaderNeverSeesItRewrittenInPlace) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> write;
  };
  // Each action prepares what its writer needs, so the loop below only has to put the old text at
  // the path and run it.
  const Case cases[] = {
      {"write_file", Utils::peers, [] { Utils::write_file(Utils::peers); }},
      {"add_edge_rules", Utils::ipsetlist, [] {
         FakeTools tools;
         tools.add("ipset");
         write_text(Utils::edges, edge_list({"10.1.0.1"}).dump());
         Utils::add_edge_rules(std::string("origin"));
       }},
      {"add_peers_rules", Utils::ipsetlist, [] {
         write_text(Utils::peers, R"([{"ips": ["10.2.0.1"], "port": 80}])");
         Utils::add_peers_rules();
       }},
  };
  const std::string old_text = R"({"list": [{"name": "peers", "values": [], "ssh": []}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(c.path, old_text);
    // Opened before the write, so the descriptor stays with the old file even after the path leads
    // to a new one.
    int reader = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    c.write();
    // The 16 spare bytes let a file that grew in place show its extra text. After the read the
    // buffer is cut to the bytes actually obtained.
    std::string seen(old_text.size() + 16, '\0');
    seen.resize(static_cast<std::size_t>(::pread(reader, seen.data(), seen.size(), 0)));
    ::close(reader);
    // If the writer had truncated or overwritten the file, the new bytes would show through this
    // descriptor. The next check makes sure that a write did take place, since an unchanged file
    // would pass this one too.
    EXPECT_EQ(seen, old_text);
    EXPECT_NE(read_text(c.path), old_text);
  }
}

TEST_F(ListsTest, ConcurrentDocumentWritersInTheProcessLoseNoUpdate) {
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"add_edge_rules", [] { Utils::add_edge_rules(std::string("origin")); }},
      {"add_peers_rules", [] { Utils::add_peers_rules(); }},
  };
  constexpr int kAddresses = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both lists are written for either case, since the writer under test reads one of them and
    // must find something to carry over on each round.
    write_text(Utils::edges, edge_list({"10.1.0.1"}).dump());
    write_text(Utils::peers, R"([{"ips": ["10.2.0.1"], "port": 80}])");
    write_text(Utils::ipsetlist, R"({"list": [{"name": "peers", "type": "hash:net", "values": [], "ssh": []}]})");

    // The list writer keeps rewriting the document for as long as single
    // addresses go into it from another thread.
    std::atomic<bool> done{false};
    // The thread uses the flag and the case by reference, so it has to be joined before this round
    // of the loop ends.
    std::thread lists([&] {
      while (!done) c.write();
    });
    for (int i = 0; i < kAddresses; ++i)
      Utils::add_ip_to_ipset_json("vod", "10.3.0." + std::to_string(i), "origin");
    // The flag must be set before the join: the thread leaves its loop only on seeing it, and the
    // join would otherwise wait for ever.
    done = true;
    lists.join();

    const Json document = read_json_file(Utils::ipsetlist);
    // Starts as an empty array, so if the whole vod group were lost the check below would report a
    // size of 0.
    Json vod = Json::array();
    for (const Json& group : document["list"])
      if (group["name"] == "vod") vod = group["values"];
    // Each writer reads the document, changes it and writes it back. Were two of these to overlap,
    // the later write would put back a copy without the other's address, and fewer than 40 would
    // remain.
    EXPECT_EQ(vod.size(), static_cast<std::size_t>(kAddresses));
  }
}

}  // namespace
}  // namespace vorn::utils
