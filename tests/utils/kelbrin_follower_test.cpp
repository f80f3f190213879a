// The origin edge-list follower against a real HTTP origin on the sandbox's
// loopback, with the real ipset and iptables.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/capture.hpp"
#include "support/http_services.hpp"
#include "support/timing.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/utils/kelbrin.hpp"
#include "support/worker_support.hpp"

namespace vorn::utils {
namespace {

using namespace std::chrono_literals;
using test::sorted_set_members;
using test::stored_edge;
using Members = std::vector<std::string>;

// The same text stands for every kind of failed request: an unusable body, an error status, a
// refused address or nobody listening.
const std::string kFailed =
    "Não foi possível solicitar as edges para a origin, instale a versao mais recente do vorn-net-firewall na "
    "origin para resolver o problema.\n";

// What the rules controller prints each time an edge change saves the rules.
const std::string kSaved =
    "[INFO] Nenhuma regras default encontrada\n[INFO] Nenhuma regras customizadas encontrada\n"
    "[INFO] Regras salvas com sucesso\n[INFO] IPSets salvos em ipset.sets\n";
// Appears in most passes below because the deletions have already taken the old addresses out of
// the set, so the emptying step finds nothing left.
const std::string kEmptied = "No members found in block edges.\n";
const std::string kAllDone = "Todas as edges foram atualizadas\n";

// The port is passed as JSON so that a test can send text or a number out of range; the 0 given to
// stored_edge is overwritten. The fixed id lets a test prove that the follower does not keep the
// ids it is sent.
Json origin_edge(const std::string& name, const std::string& host, const Json& port) {
  Json record = stored_edge("ffffffff", name, host, 0);
  record["port"] = port;
  return record;
}

// Each test starts with one local edge, present both in the edge file and in the "edges" set, so a
// pass that changes nothing and a pass that replaces everything can be told apart. The tests then
// compare the printed lines, the file and the set.
class FollowerTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // A static setting shared by every loader. Half a second keeps the silent origin from holding
    // up the tests; TearDown has to put the ten seconds back, or the short limit would leak into
    // later tests.
    LoadEdgesAndPeers::request_timeout = 500ms;
    local_ = Json::array({stored_edge("0000000a", "old", "10.0.3.9", 8080)});
    test::write_text(Utils::edges, dump_indented(local_, 4));
    test::fill_set("edges", {"10.0.3.9"});
    // Cleared beforehand so that a missing location file after a pass shows that the pass did not
    // write one.
    std::filesystem::remove_all("/etc/nginx/doctor-locations");
    std::filesystem::remove_all("/etc/nginx/doctor-upstreams");
  }
  void TearDown() override {
    LoadEdgesAndPeers::request_timeout = 10s;
    WorkerTest::TearDown();
  }
  // One pass against the origin at `address`; what it printed.
  std::string pass(const std::string& address, bool expect_answer) {
    return test::capture_stdout([&] {
      // The returned flag tells whether the origin gave a usable answer. Trouble with the local
      // files is not reported this way but thrown.
      EXPECT_EQ(LoadEdgesAndPeers::create(ModePair{"edge", address})->edges_pass(address), expect_answer);
    });
  }
  Json local_edges() { return parse_json(test::read_text(Utils::edges), Utils::edges); }

  Json local_;
};

TEST_F(FollowerTest, AGoodAnswerReplacesEveryLocalEdgeWithoutNginx) {
  test::OriginService origin;
  // The second port is sent as the text "8081" and is expected back from the file as the number
  // 8081.
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080), origin_edge("b", "10.0.3.2", "8081")}))));
  // One deletion, the set emptied, two additions.
  const std::string replaced = kSaved + kEmptied + kSaved + "edge a atualizada\n" + kSaved + "edge b atualizada\n" + kAllDone;
  EXPECT_EQ(pass("127.0.0.1", true), replaced);

  const Json edges = local_edges();
  ASSERT_EQ(edges.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(edges[i]["name"], i ? "b" : "a");
    EXPECT_EQ(edges[i]["port"], i ? 8081 : 8080);
    // Every added edge gets an id of its own.
    EXPECT_NE(edges[i]["id"], "ffffffff");
    EXPECT_EQ(edges[i]["id"].get<std::string>().size(), 8u);
  }
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1", "10.0.3.2"}));
  // Using at() makes the test fail with an exception, not undefined behaviour, if no request
  // arrived.
  EXPECT_EQ(origin.seen().at(0).path, "/get-edges");
  EXPECT_EQ(origin.seen().at(0).content_type, "application/json");
  EXPECT_FALSE(std::filesystem::exists("/etc/nginx/doctor-locations/a.conf"));

  // The same answer again: everything is replaced, ids change; the
  // addresses that stay listed are never taken out of the set by a deletion.
  EXPECT_EQ(pass("127.0.0.1", true), kSaved + kSaved + "Members for block edges cleared successfully.\n" + kSaved +
                                         "edge a atualizada\n" + kSaved + "edge b atualizada\n" + kAllDone);
  const Json again = local_edges();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0]["id"], edges[0]["id"]);

  // An empty list empties everything.
  origin.reply(test::good("[]"));
  // Two saves for the two deletions, which also take both addresses out of the set as neither is
  // listed any more; hence the "no members" line and no additions.
  EXPECT_EQ(pass("127.0.0.1", true), kSaved + kSaved + kEmptied + kAllDone);
  EXPECT_EQ(local_edges(), Json::array());
  EXPECT_EQ(sorted_set_members("edges"), Members{});
}

TEST_F(FollowerTest, AnAnswerThatIsNoArrayOfObjectsIsAFailedRequest) {
  test::OriginService origin;
  // The bodies range from cut-off JSON to arrays with one wrong element and bytes that are not
  // UTF-8. The redirect carries "[]", a valid empty list, so a follower that looked only at the
  // body would wrongly empty the set. The silent reply ends through the short timeout set in
  // SetUp.
  const test::Reply replies[] = {
      test::good("[{\"host\": "),       test::good("{\"host\": \"10.0.3.1\"}"), test::good("[1, 2]"),
      test::good("[{\"host\": \"10.0.3.1\"}, \"x\"]"), test::good("null"),   test::status(500),
      test::status(404),                test::Reply{302, "[]", {}, "application/json", "http://127.0.0.1:9099/x"},
      test::good("\xff\xfe"),           test::silence(),
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body + " " + std::to_string(reply.status));
    origin.reply(reply);
    EXPECT_EQ(pass("127.0.0.1", false), kFailed);
    // Compared as text, so even a rewrite of the same edges in another layout would be noticed.
    EXPECT_EQ(test::read_text(Utils::edges), dump_indented(local_, 4));
    EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.9"}));
  }
}

// Refused addresses hold a port, a path, a query, a fragment, user-info syntax, blanks, control
// characters, a leading hyphen or a bracketed IPv6 address. Any of these could change which host
// or path the finished URL names.
TEST_F(FollowerTest, AnUnusableOriginAddressNeverBecomesAURL) {
  test::OriginService origin;
  for (const char* address : {"", "127.0.0.1:80/x", "127.0.0.1/x?y", "a b", "127.0.0.1\n", "@evil.test", "a#b", "\tx",
                              "-x.example", "[::1]", "x\x7f"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(pass(address, false), kFailed);
    // A value here is the refusal; an accepted address gives nullopt, as shown for "localhost"
    // below.
    EXPECT_TRUE(LoadEdgesAndPeers::origin_refusal(address));
  }
  // An origin is listening on the loopback, so an empty request log shows that the refusal came
  // before any connection.
  EXPECT_TRUE(origin.seen().empty());
  EXPECT_EQ(test::read_text(Utils::edges), dump_indented(local_, 4));
  // A single-label name is a name like any other.
  origin.reply(test::good("[]"));
  EXPECT_EQ(LoadEdgesAndPeers::edges_url("localhost"), "http://localhost:9099/get-edges");
  EXPECT_EQ(LoadEdgesAndPeers::origin_refusal("localhost"), std::nullopt);
  // The one local edge is deleted, the set is found empty and there is nothing to add.
  EXPECT_EQ(pass("localhost", true), kSaved + kEmptied + kAllDone);
  EXPECT_EQ(origin.seen().size(), 1u);
  EXPECT_EQ(test::read_text(Utils::edges), "[]");
  // Nothing listening counts as a failed request too.
  origin.stop();
  EXPECT_EQ(pass("127.0.0.1", false), kFailed);
}

TEST_F(FollowerTest, EntriesThatCannotBeStoredAreSkippedWithALine) {
  test::OriginService origin;
  Json answer = Json::array({origin_edge("a", "10.0.3.1", 8080), origin_edge("name-host", "origin.vorn.test", 8080),
                             origin_edge("bad-port", "10.0.3.3", "abc"), origin_edge("big-port", "10.0.3.4", 70000),
                             origin_edge("a", "10.0.3.1", 8081), origin_edge("b", "10.0.3.2", 8080)});
  answer.push_back(origin_edge("list", "10.0.3.5", 8080));
  // The entry is valid until its label is replaced by an object, so the type of the label is the
  // only reason to skip it.
  answer.back()["label"] = Json::object();
  answer.push_back(origin_edge("ctl\x1b[1m", "10.0.3.6\n", 8080));
  origin.reply(test::good(dump_one_line(answer)));
  // All the skip lines come first, in the order of the answer, which shows that every entry is
  // checked before the first change is saved. The escape character of the last name is printed as
  // "\x1b" and never reaches the terminal raw.
  EXPECT_EQ(pass("127.0.0.1", true),
            "edge name-host ignorada: Invalid IPv4 address\n"
            "edge bad-port ignorada: Invalid port: a whole number from 1 to 65535 is required\n"
            "edge big-port ignorada: Invalid port: a whole number from 1 to 65535 is required\n"
            "edge a ignorada: An edge with name a and host 10.0.3.1 already exists\n"
            "edge list ignorada: label: str type expected\n"
            "edge ctl\\x1b[1m ignorada: Invalid IPv4 address\n" +
                kSaved + kEmptied + kSaved + "edge a atualizada\n" + kSaved + "edge b atualizada\n" + kAllDone);
  const Json edges = local_edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["name"], "a");
  EXPECT_EQ(edges[1]["name"], "b");
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1", "10.0.3.2"}));
}

TEST_F(FollowerTest, EntriesTheAdditionWouldRefuseOrThatCannotBeReadAreSkippedBeforeAnyChange) {
  test::OriginService origin;
  // A NUL in a name, and a number beyond any double (in two forms): the
  // rest of the answer still counts.
  origin.reply(test::good(R"([{"name": "nul\u0000", "host": "10.0.3.1", "port": 8080},)"
                          R"( {"name": "huge", "host": "10.0.3.2", "port": 1e400},)"
                          R"( {"name": "long", "host": "10.0.3.3", "port": 80, "label": )" + std::string(400, '9') +
                          R"(}, {"name": "b", "host": "10.0.3.4", "port": 8080, "label": "1e400"}])"));
  EXPECT_EQ(pass("127.0.0.1", true),
            "edge nul\\x00 ignorada: Invalid edge name: it may not hold a NUL character\n"
            "edge huge ignorada: it holds a number too large to be stored\n"
            "edge long ignorada: it holds a number too large to be stored\n" +
                kSaved + kEmptied + kSaved + "edge b atualizada\n" + kAllDone);
  const Json edges = local_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]["label"], "1e400");
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.4"}));
}

TEST_F(FollowerTest, ALocalFileThatCannotBeChangedFailsThePassBeforeAnythingMoves) {
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
  const std::string good_document = test::read_text(Utils::ipsetlist);
  struct Case {
    const char* what;
    bool list_is_directory;
    std::string document;
  };
  const Case cases[] = {
      {"a document that does not parse", false, "{\"list\": ["},
      {"an edge list that is a directory", true, good_document},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.list_is_directory) {
      std::filesystem::remove(Utils::edges);
      std::filesystem::create_directory(Utils::edges);
    }
    test::write_text(Utils::ipsetlist, c.document);
    std::string out;
    EXPECT_THROW(out = test::capture_stdout([&] {
                   LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"})->edges_pass("127.0.0.1");
                 }),
                 Error);
    if (c.list_is_directory) {
      EXPECT_TRUE(std::filesystem::is_directory(Utils::edges));
      EXPECT_TRUE(std::filesystem::is_empty(Utils::edges));
      std::filesystem::remove(Utils::edges);
    } else {
      EXPECT_EQ(test::read_text(Utils::edges), dump_indented(local_, 4));
    }
    EXPECT_EQ(test::read_text(Utils::ipsetlist), c.document);
    EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.9"}));
    EXPECT_TRUE(test::port_rules().empty());
  }
}

TEST_F(FollowerTest, ALocalListWhoseContentCannotBeReadIsReplacedByTheOrigins) {
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
  // The id completion of the first repository in the process has run on the
  // good list, so the pass's own line is all that is logged.
  controllers::EdgeRepository first(ModePair{"edge", "127.0.0.1"});
  const std::string listed = dump_indented(local_, 4);
  const std::string not_records = "Edge list " + Utils::edges + " is not an array of edge records";
  // A pass with nothing to delete: the set is flushed and refilled, the one
  // edge added.
  const std::string refilled = "Members for block edges cleared successfully.\n" + kSaved + "edge a atualizada\n" + kAllDone;
  struct Case {
    const char* what;
    std::string content;
    std::string why;  // what the warning gives
    std::string out;
    Json values;  // the document's "edges" group after the pass
  };
  const Case cases[] = {
      {"an empty file", "", "Invalid JSON in " + Utils::edges + ": line 1 column 1", refilled, {"10.0.3.9", "10.0.3.1"}},
      {"a list cut short", listed.substr(0, 40), "Invalid JSON in " + Utils::edges + ": line 4 column 7", refilled,
       {"10.0.3.9", "10.0.3.1"}},
      {"an object", "{\"host\": \"10.0.3.9\"}", not_records, refilled, {"10.0.3.9", "10.0.3.1"}},
      {"an array of numbers", "[1, 2]", "Edge list " + Utils::edges + " holds entries that are not edge records",
       refilled, {"10.0.3.9", "10.0.3.1"}},
      // The record that can be read is deleted like any other, its address
      // taken out of the set and the document.
      {"a record beside a number", "[" + dump_one_line(local_[0]) + ", 3]",
       "Edge list " + Utils::edges + " holds entries that are not edge records",
       kSaved + kEmptied + kSaved + "edge a atualizada\n" + kAllDone, {"10.0.3.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(Utils::edges, c.content);
    test::write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.0.3.9"], "ssh": []}]})");
    test::run_capture({"iptables", "-F", "INPUT"});
    test::run_capture({"ipset", "flush", "edges"});
    test::fill_set("edges", {"10.0.3.9"});
    std::string out;
    const std::string err = test::capture_stderr([&] { out = pass("127.0.0.1", true); });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, "Local edge list unreadable, replaced by the origin's list: " + c.why + "\n");
    const Json edges = local_edges();
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]["name"], "a");
    EXPECT_EQ(edges[0]["host"], "10.0.3.1");
    EXPECT_EQ(edges[0]["port"], 8080);
    EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1"}));
    EXPECT_EQ(test::port_rules(), (std::vector<std::string>{"edges 8080"}));
    EXPECT_EQ(parse_json(test::read_text(Utils::ipsetlist), "doc")["list"][0]["values"], c.values);
  }
}

TEST_F(FollowerTest, AFailedPassIsLoggedAndTheNextPassFollowsThePause) {
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
  const std::string document = test::read_text(Utils::ipsetlist);
  test::write_text(Utils::ipsetlist, "");
  StopEvent stop;
  int pauses = 0;
  stop.replace_wait([&](std::chrono::milliseconds) {
    // The document is mended during the pause; the second pass then stops.
    if (++pauses == 1) test::write_text(Utils::ipsetlist, document);
    else stop.set();
  });
  std::string out;
  const std::string err = test::capture_stderr([&] {
    out = test::capture_stdout(
        [&] { LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"})->get_edges_routine("127.0.0.1", stop); });
  });
  EXPECT_EQ(pauses, 2);
  EXPECT_NE(err.find("Edge list pass failed: Invalid JSON in " + Utils::ipsetlist + ": line 1 column 1\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(out, kSaved + kEmptied + kSaved + "edge a atualizada\n" + kAllDone);
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1"}));
}

TEST_F(FollowerTest, ALocalEdgeWithANumericIdIsReplacedLikeAnyOther) {
  // Ids are normally text; a number here must neither break the lookup of the edge to delete nor
  // leave the old record behind.
  local_[0]["id"] = 10;
  test::write_text(Utils::edges, dump_indented(local_, 4));
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
  pass("127.0.0.1", true);
  ASSERT_EQ(local_edges().size(), 1u);
  EXPECT_EQ(local_edges()[0]["host"], "10.0.3.1");
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1"}));
  // The address that left the set left the document's group too.
  EXPECT_EQ(parse_json(test::read_text(Utils::ipsetlist), "doc")["list"][0]["values"], Json::array({"10.0.3.1"}));
}

TEST_F(FollowerTest, APassHoldsTheChangeLockFromItsReadToItsLastStep) {
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080), origin_edge("b", "10.0.3.2", 8081)}))));
  std::vector<std::string> steps;
  std::future<void> other;
  LoadEdgesAndPeers::between_steps = [&](std::string_view step) {
    steps.emplace_back(step);
    if (!other.valid()) {
      // Another thread of the process asks for the change lock after the
      // first step, and waits.
      other = std::async(std::launch::async, [] { auto lock = lock_changes(); });
      EXPECT_TRUE(test::eventually([] { return lock_waiters() == 1; })) << step;
    }
    // It gets it at no step of the pass.
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout) << step;
  };
  pass("127.0.0.1", true);
  LoadEdgesAndPeers::between_steps = nullptr;
  EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(steps, (std::vector<std::string>{"checked", "replaced", "deleted", "refilled", "added", "added"}));
}

// The file and the set are complete before the additions begin, so a stop during the additions
// loses no edge: three are reported, but all 150 are in the list and in the set.
TEST_F(FollowerTest, AStopEndsAPassOverManyEdgesBetweenTwoStepsWithTheListWhole) {
  Json answer = Json::array();
  for (int i = 1; i <= 150; ++i) answer.push_back(origin_edge("e" + std::to_string(i), "10.0.4." + std::to_string(i), 8080));
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(answer)));
  StopEvent stop;
  int added = 0;
  LoadEdgesAndPeers::between_steps = [&](std::string_view step) {
    // The counter moves only on "added" steps, so the stop is set right after the third addition.
    if (step == "added" && ++added == 3) stop.set();
  };
  const std::string out = test::capture_stdout(
      [&] { LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"})->get_edges_routine("127.0.0.1", stop); });
  LoadEdgesAndPeers::between_steps = nullptr;
  // Three additions, then the routine ended without its pause.
  EXPECT_EQ(out, kSaved + kEmptied + kSaved + "edge e1 atualizada\n" + kSaved + "edge e2 atualizada\n" + kSaved +
                     "edge e3 atualizada\n");
  const Json edges = local_edges();
  ASSERT_EQ(edges.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(edges[i]["host"], "10.0.4." + std::to_string(i + 1));
  EXPECT_EQ(sorted_set_members("edges").size(), 150u);
  // One request in all: the routine did not begin another pass after the stop.
  EXPECT_EQ(origin.seen().size(), 1u);
}

TEST_F(FollowerTest, AStopEndsARequestToASilentOriginAtOnce) {
  // With a limit of an hour, only the stop can end the request within the time this test allows.
  // TearDown restores the usual value.
  LoadEdgesAndPeers::request_timeout = std::chrono::hours(1);
  test::OriginService origin;
  origin.reply(test::silence());
  StopEvent stop;
  auto loader = LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"});
  std::string out;
  auto routine = std::async(std::launch::async, [&] {
    out = test::capture_stdout([&] { loader->get_edges_routine("127.0.0.1", stop); });
  });
  // The stop must hit a request already under way; set earlier, it could end the routine before it
  // ever asked the origin.
  EXPECT_TRUE(test::eventually([&] { return !origin.seen().empty(); }));
  stop.set();
  // Bounds a hang only: the request would otherwise wait an hour.
  ASSERT_EQ(routine.wait_for(60s), std::future_status::ready);
  // A request cut short by a stop is not a failed one, so the failure text is not printed. Reading
  // the string is free of a race because the other thread has finished by now.
  EXPECT_EQ(out, "");
  EXPECT_EQ(test::read_text(Utils::edges), dump_indented(local_, 4));
}

TEST_F(FollowerTest, ALocalEdgeAlreadyGoneIsNoError) {
  // Two records under one id: deleting the first removes both.
  local_.push_back(stored_edge("0000000a", "twin", "10.0.3.8", 8080));
  test::write_text(Utils::edges, dump_indented(local_, 4));
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
  // The second record has nothing left to delete when its turn comes, and the pass has to carry on
  // to the addition.
  pass("127.0.0.1", true);
  ASSERT_EQ(local_edges().size(), 1u);
  EXPECT_EQ(local_edges()[0]["host"], "10.0.3.1");
}

TEST_F(FollowerTest, TheRoutinePausesThirtySecondsAfterEveryPassUntilStopped) {
  test::OriginService origin;
  origin.reply(test::status(503));
  StopEvent stop;
  std::vector<std::chrono::milliseconds> pauses;
  // Records the length asked for and returns at once. The origin recovers during the first pause
  // and the stop comes in the second, which gives one failed and one successful pass.
  stop.replace_wait([&](std::chrono::milliseconds asked) {
    pauses.push_back(asked);
    if (pauses.size() == 1) origin.reply(test::good(dump_one_line(Json::array({origin_edge("a", "10.0.3.1", 8080)}))));
    if (pauses.size() == 2) stop.set();
  });
  const std::string out = test::capture_stdout(
      [&] { LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"})->get_edges_routine("127.0.0.1", stop); });
  // Both pauses have the same length, so a failure leads neither to a quicker retry nor to a
  // longer wait.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{30s, 30s}));
  EXPECT_EQ(origin.seen().size(), 2u);
  EXPECT_EQ(out, kFailed + kSaved + kEmptied + kSaved + "edge a atualizada\n" + kAllDone);
  EXPECT_EQ(sorted_set_members("edges"), (Members{"10.0.3.1"}));
}

// Unlike the tests that replace the wait, this one sits in the real pause, to show that setting
// the stop wakes a thread that is already waiting.
TEST_F(FollowerTest, StopEndsAWaitingRoutineAtOnce) {
  test::OriginService origin;
  origin.reply(test::status(500));
  StopEvent stop;
  auto loader = LoadEdgesAndPeers::create(ModePair{"edge", "127.0.0.1"});
  WorkerThread thread;
  test::capture_stdout([&] {
    thread.start([&] { loader->get_edges_routine("127.0.0.1", stop); });
    // The failed pass is over and the routine sits in its thirty-second pause.
    EXPECT_TRUE(test::eventually([&] { return stop.waiters() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    stop.set();
    thread.join();
    // The limit is meant to be far below the thirty seconds of the pause, so a routine that slept
    // to the end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
  });
  EXPECT_EQ(origin.seen().size(), 1u);
}

}  // namespace
}  // namespace vorn::utils
