// Re-application of the engine's edge and peer lists with the real ipset and
// iptables in the sandbox.
#include "vorn/utils/kelbrin.hpp"

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/worker_support.hpp"

namespace vorn::utils {
namespace {

using test::sorted_set_members;
using test::stored_edge;
using test::stored_peer;
using test::write_text;
using Members = std::vector<std::string>;

// Each set starts with an address that appears in none of the lists. If it is still there after a
// run, the set was not touched; if it is gone, the set was emptied.
class ReapplyTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    test::fill_set("edges", {"10.9.9.9"});
    test::fill_set("peers", {"10.9.9.8"});
    test::fill_set("origin-peers", {"10.9.9.7"});
  }
  // Two modes take part: the loader's own mode chooses the list files and the peer set, while the
  // one passed to kelbrin decides whether anything is re-applied. The tests vary them separately.
  std::string run_kelbrin(const ModeValue& loader_mode, const ModeValue& m) {
    return test::capture_stdout([&] { LoadEdgesAndPeers::create(loader_mode)->kelbrin(m); });
  }
};

TEST_F(ReapplyTest, EmptiesAndRefillsTheEdgeAndPeerSets) {
  Json edges = Json::array({stored_edge("0000000a", "a", "10.0.1.1", 8080), stored_edge("0000000b", "b", "10.0.1.2", 8081)});
  write_text(Utils::edges, dump_indented(edges, 4));
  write_text(Utils::peers, dump_indented(Json::array({stored_peer("10.0.2.1", Json::array({"10.0.2.1"}), 7000)}), 2));
  run_kelbrin(ModePair{"origin", ""}, ModePair{"origin", ""});
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.1.1", "10.0.1.2"}));
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.2.1"}));
  // An origin node fills "peers", so the other peer set keeps its starting address.
  EXPECT_EQ(sorted_set_members("origin-peers"), (Members{"10.9.9.7"}));
  // The peer's port is opened to the set; edges get no port rule here.
  EXPECT_EQ(test::port_rules(), (Members{"peers 7000"}));
  // The edge list is left as it was.
  EXPECT_EQ(test::read_text(Utils::edges), dump_indented(edges, 4));
}

TEST_F(ReapplyTest, AnEdgeNodeKeepsItsSetsAndADistributionNodeRefillsOriginPeers) {
  write_text(Utils::edges, dump_indented(Json::array({stored_edge("0000000a", "a", "10.0.1.1", 8080)}), 4));
  write_text(Utils::peers, dump_indented(Json::array({stored_peer("10.0.2.1", Json::array({"10.0.2.1"}))}), 2));
  // Both lists hold other addresses than the sets, so the unchanged sets below show that an edge
  // node skips the re-application altogether.
  run_kelbrin(ModePair{"edge", "10.1.1.1"}, ModePair{"edge", "10.1.1.1"});
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.9.9.9"}));
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.9.9.8"}));

  // The loader's own mode, a plain name here, chooses the peer set.
  run_kelbrin(std::string("distribution"), ModePair{"distribution", ""});
  EXPECT_EQ(sorted_set_members("origin-peers"), (Members{"10.0.2.1"}));
  // Still the starting address: a distribution node writes its peers to "origin-peers" and leaves
  // this set alone.
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.9.9.8"}));
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.1.1"}));
}

// One bad record stands between two good ones in each list, so the result shows both that the
// records before it are kept and that those after it are still applied.
TEST_F(ReapplyTest, FailedRecordsDoNotStopTheOthersAndAreNamedAtTheEnd) {
  Json edges = Json::array({stored_edge("0000000a", "a", "10.0.1.1", 8080), stored_edge("0000000b", "b", "10.0.1.2", 8080),
                            stored_edge("0000000c", "c", "10.0.1.3", 8080)});
  edges[1]["label"] = Json::array({"not", "text"});
  write_text(Utils::edges, dump_indented(edges, 4));
  // The ips field has to be a list; an object makes this peer fail, while its name with a line
  // break tests the escaping in the message.
  Json broken_peer = stored_peer("10.0.2.2", Json::object({{"not", "a list"}}));
  broken_peer["name"] = "peer\nline";
  write_text(Utils::peers, dump_indented(Json::array({stored_peer("10.0.2.1", Json::array({"10.0.2.1"})), broken_peer,
                                                      stored_peer("10.0.2.3", Json::array({"10.0.2.3"}))}),
                                         2));
  // Caught by hand because the contents of the exception are checked, not just its type.
  try {
    run_kelbrin(ModePair{"origin", ""}, ModePair{"origin", ""});
    FAIL() << "no failure raised";
  } catch (const ReapplyFailed& e) {
    EXPECT_EQ(e.failures().size(), 2u) << e.what();
    // A search from the end that is limited to position 0 is a "starts with" test, which leaves
    // the rest of the reason open. Records are numbered from 1, so index 1 of the list is "edge
    // 2".
    EXPECT_EQ(e.failures()[0].rfind("edge 2 (b, 10.0.1.2): ", 0), 0u) << e.failures()[0];
    // Outside text is escaped.
    EXPECT_EQ(e.failures()[1].rfind("peer 2 (peer\\nline, 10.0.2.2): ips: ", 0), 0u) << e.failures()[1];
    EXPECT_EQ(std::string(e.what()).rfind("Re-application failed for 2 records: edge 2 (b, 10.0.1.2): ", 0), 0u);
  }
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.1.1", "10.0.1.3"}));
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.2.1", "10.0.2.3"}));
}

// Each list is read before its set is emptied. The other order would leave the node with an empty
// set whenever a file is damaged.
TEST_F(ReapplyTest, AListThatCannotBeReadLeavesItsSetAsItWas) {
  struct Case {
    const char* what;
    std::string content;
  };
  // White space alone counts as unreadable, unlike the wholly empty peer file in the next test.
  // The object is valid JSON but not a list.
  const Case cases[] = {{"not JSON", "[{\"host\": "}, {"white space only", "  \n"}, {"an object", "{\"host\": \"10.0.1.1\"}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(Utils::edges, c.content);
    write_text(Utils::peers, c.content);
    EXPECT_THROW(run_kelbrin(ModePair{"origin", ""}, ModePair{"origin", ""}), Error);
    EXPECT_EQ(sorted_set_members("edges"), (Members{"10.9.9.9"}));
    // The edge step's failure ends the re-application before the peers.
    EXPECT_EQ(sorted_set_members("peers"), (Members{"10.9.9.8"}));
  }
}

// A missing file, an empty one and the JSON value null all count as a list without records, so the
// set is emptied and no failure is raised.
TEST_F(ReapplyTest, NoListOrAnEmptyOneEmptiesTheSetAndRefusesAPlainModeName) {
  std::filesystem::remove(Utils::edges);
  write_text(Utils::peers, "");
  run_kelbrin(ModePair{"origin", ""}, ModePair{"origin", ""});
  EXPECT_EQ(sorted_set_members("edges"), Members{});
  EXPECT_EQ(sorted_set_members("peers"), Members{});
  // Reading a missing list must not create the file.
  EXPECT_FALSE(std::filesystem::exists(Utils::edges));

  test::fill_set("edges", {"10.9.9.9"});
  write_text(Utils::edges, "null");
  run_kelbrin(ModePair{"origin", ""}, ModePair{"origin", ""});
  EXPECT_EQ(sorted_set_members("edges"), Members{});

  test::fill_set("edges", {"10.9.9.9"});
  // A plain name is fine for the loader but not for kelbrin, which needs the pair. The refusal
  // comes before the set is emptied, as the next line checks.
  EXPECT_THROW(run_kelbrin(ModePair{"origin", ""}, std::string("origin")), Error);
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.9.9.9"}));
}

// Only the name counts, whether it comes alone or in a pair: "vod" has files of its own, and the
// other names tried, even an empty one, lead to the common files.
TEST(LoaderPathsTest, TheModeNameChoosesTheListFiles) {
  for (const auto& [mode, edges, peers] : std::vector<std::tuple<ModeValue, std::string, std::string>>{
           {ModePair{"vod", ""}, Utils::edgesvod, Utils::peersvod},
           {std::string("vod"), Utils::edgesvod, Utils::peersvod},
           {ModePair{"distribution", "x"}, Utils::edges, Utils::peers},
           {std::string(""), Utils::edges, Utils::peers}}) {
    auto loader = LoadEdgesAndPeers::create(mode);
    EXPECT_EQ(loader->get_edge_file_path(), edges);
    EXPECT_EQ(loader->get_peers_file_path(), peers);
  }
}

TEST(DomainNameTest, AcceptsTheUsualSyntaxOfDomainNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Accepted names have at least two labels, and one final dot is allowed. A label may not be
  // empty, start or end with a hyphen, or hold an underscore. An IPv4 address is no domain name,
  // and a port, a path or a trailing newline spoils the name.
  const Case cases[] = {{"origin.vorn.test", true},  {"a-b.example.com.", true}, {"x1.y2", true},
                        {"localhost", false},        {"", false},                {"-a.example", false},
                        {"a-.example", false},       {"a..b", false},            {"a_b.example", false},
                        {"10.0.0.1", false},         {"a.b/x", false},           {"a.b:80", false},
                        {"a b.example", false},      {"a.example\n", false}};
  for (const auto& c : cases) EXPECT_EQ(is_domain_name(c.name), c.ok) << c.name;
  // A label may have 63 characters, the limit set by DNS; the 64th makes the name invalid.
  EXPECT_TRUE(is_domain_name(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(is_domain_name(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace vorn::utils
