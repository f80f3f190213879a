// The peer checker: passes over the peer list with names in the sandbox's
// /etc/hosts, the real ipset and iptables, and the worker's thread.
#include "vorn/workers/jastil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/capture.hpp"
#include "support/http_services.hpp"
#include "support/silent_name_server.hpp"
#include "support/timing.hpp"
#include "support/worker_support.hpp"

namespace vorn::workers {
namespace {

using namespace std::chrono_literals;
using test::sorted_set_members;
using test::stored_peer;
using utils::ModePair;
using utils::Utils;
using Members = std::vector<std::string>;

const std::string kOpening = "\n\n*** Inicio da rotina de validação dos peers - 05/03/2026 - 07:04 ***\n";
const std::string kClosing = "\n\n*** Validação dos peers finalizada ***\n\n\n";
const std::string kNoChange = "Sem alterações - Arquivo peers.json inalterado.\n";

class PeerCheckerTest : public test::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    test::set_host_names({{"peer-a.vorn.test", "10.0.4.1"},
                          {"peer-a.vorn.test", "10.0.4.2"},
                          {"peer-b.vorn.test", "10.0.5.1"},
                          {"peer-c.vorn.test", "10.0.8.2"}});
  }
  void write_peers(const Json& peers) { test::write_text(Utils::peers, dump_indented(peers, 2)); }
  Json stored() { return parse_json(test::read_text(Utils::peers), Utils::peers); }
  // One pass; its standard output, and its log lines in `log`.
  std::string pass(PeerFQDN& checker, std::string* log = nullptr, bool fails = false) {
    std::string out;
    std::string err = test::capture_stderr([&] {
      out = test::capture_stdout([&] {
        if (fails)
          EXPECT_THROW(checker.process_file(), std::exception);
        else
          checker.process_file();
      });
    });
    if (log) *log = err;
    return out;
  }
};

TEST_F(PeerCheckerTest, APassMovesTheChangedPeersAndReportsEveryPeer) {
  Json no_host = stored_peer("x", Json::array({"10.0.9.1"}));
  no_host.erase("host");
  Json null_host = stored_peer("x", Json::array({"10.0.9.2"}));
  null_host["host"] = nullptr;
  write_peers(Json::array({stored_peer("peer-a.vorn.test", Json::array({"10.0.4.9"})),
                           stored_peer("10.0.6.1", Json::array({"10.0.6.1"})),
                           stored_peer("peer-b.vorn.test", "10.0.5.1"), no_host,
                           stored_peer("nosuch.vorn.test", Json::array({"10.0.7.1"})), null_host,
                           stored_peer("300.1.1.1", Json::array())}));
  const Json before = stored();
  test::fill_set("peers", {"10.0.4.9", "10.0.6.1", "10.0.5.1", "10.0.7.1"});

  PeerFQDN checker(ModePair{"origin", ""});
  std::string log;
  const std::string out = pass(checker, &log);
  EXPECT_EQ(out, kOpening +
                     "Peers Atualizados:\n\n"
                     "Host: peer-a.vorn.test\n"
                     "    IPs Antigos:        10.0.4.9\n"
                     "    IPs Novos:          10.0.4.1, 10.0.4.2\n"
                     "\nPeers sem alterações:\n"
                     "    10.0.6.1\n"
                     "    peer-b.vorn.test\n"
                     "    unknown\n"
                     "    None\n"
                     "    300.1.1.1\n" +
                     kClosing);
  EXPECT_EQ(log.rfind("ERROR:vorn.workers.jastil:DNS resolution failed for nosuch.vorn.test: ", 0), 0u) << log;
  EXPECT_EQ(log.substr(log.find('\n') + 1), "WARNING:vorn.workers.jastil:No IPs resolved for nosuch.vorn.test\n");

  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.4.1", "10.0.4.2", "10.0.5.1", "10.0.6.1", "10.0.7.1"}));
  EXPECT_EQ(test::port_rules(), (Members{"peers 7000"}));
  // Only the changed peer's addresses differ in the rewritten file, keys in
  // their stored order.
  Json expected = before;
  expected[0]["ips"] = Json::array({"10.0.4.1", "10.0.4.2"});
  EXPECT_EQ(test::read_text(Utils::peers), dump_indented(expected, 2));
  ASSERT_EQ(checker.changes.updated.size(), 1u);
  EXPECT_EQ(checker.changes.updated[0].old_ips, (Members{"10.0.4.9"}));
}

TEST_F(PeerCheckerTest, NoChangeLeavesTheFileAndTheSetsAlone) {
  write_peers(Json::array());
  PeerFQDN checker(ModePair{"origin", ""});
  EXPECT_EQ(pass(checker), kOpening + kClosing + kNoChange);

  // Another answer order is no change, and a single text stays a text.
  write_peers(Json::array({stored_peer("peer-a.vorn.test", Json::array({"10.0.4.2", "10.0.4.1"})),
                           stored_peer("peer-b.vorn.test", "10.0.5.1")}));
  const std::string text = test::read_text(Utils::peers);
  const auto written = std::filesystem::last_write_time(Utils::peers);
  EXPECT_EQ(pass(checker), kOpening + "\nPeers sem alterações:\n    peer-a.vorn.test\n    peer-b.vorn.test\n" + kClosing + kNoChange);
  EXPECT_EQ(test::read_text(Utils::peers), text);
  EXPECT_EQ(std::filesystem::last_write_time(Utils::peers), written);
  EXPECT_EQ(sorted_set_members("peers"), Members{});
}

TEST_F(PeerCheckerTest, AnAddressAnotherPeerListsStaysAndOnlyNewAddressesAreAdded) {
  // peer-a moves from 10.0.8.1 and 10.0.4.1 to 10.0.4.1 and 10.0.4.2;
  // 10.0.8.1 is also listed by another peer. A peer without ips gets the
  // key at the end.
  Json no_ips = stored_peer("peer-b.vorn.test", nullptr);
  no_ips.erase("ips");
  write_peers(Json::array({stored_peer("peer-a.vorn.test", Json::array({"10.0.8.1", "10.0.4.1"})),
                           stored_peer("10.0.8.1", Json::array({"10.0.8.1"}), 7001), no_ips}));
  test::fill_set("peers", {"10.0.8.1", "10.0.4.1"});
  PeerFQDN checker(ModePair{"origin", ""});
  const std::string out = pass(checker);
  EXPECT_NE(out.find("Host: peer-b.vorn.test\n    IPs Antigos:        \n    IPs Novos:          10.0.5.1\n"), std::string::npos) << out;
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.4.1", "10.0.4.2", "10.0.5.1", "10.0.8.1"}));
  const Json after = stored();
  ASSERT_EQ(after.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& item : after[2].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Members{"oid", "name", "host", "port", "peering", "token", "network_protocol", "ips"}));
  EXPECT_EQ(after[2]["ips"], Json::array({"10.0.5.1"}));
}

TEST_F(PeerCheckerTest, AddressesCompareAsTheSetComparesItsMembers) {
  // peer-a's old 10.0.4.1/32 is its new 10.0.4.1; its 10.0.8.1/32 and
  // 10.0.9.0/24 are members that another peer lists in other forms.
  write_peers(Json::array({stored_peer("peer-a.vorn.test", Json::array({"10.0.8.1/32", "10.0.4.1/32", "10.0.9.0/24"})),
                           stored_peer("10.0.8.1", Json::array({"10.0.8.1", "10.0.9.7/24"}), 7001)}));
  test::fill_set("peers", {"10.0.8.1", "10.0.4.1", "10.0.9.0/24"});
  PeerFQDN checker(ModePair{"origin", ""});
  const std::string out = pass(checker);
  // Nothing refused: no member is added twice.
  EXPECT_EQ(out.substr(out.find(kClosing) + kClosing.size()), "");
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.4.1", "10.0.4.2", "10.0.8.1", "10.0.9.0/24"}));
  EXPECT_EQ(stored()[0]["ips"], Json::array({"10.0.4.1", "10.0.4.2"}));
}

TEST_F(PeerCheckerTest, AFailedChangeDoesNotStopTheOthersAndKeepsItsStoredAddresses) {
  Json broken = stored_peer("peer-a.vorn.test", Json::array({"10.0.4.9"}));
  broken["name"] = Json::object();  // cannot become a peer record
  write_peers(Json::array({broken, stored_peer("peer-b.vorn.test", Json::array({"10.0.5.9"}), nullptr)}));
  test::fill_set("peers", {"10.0.4.9", "10.0.5.9"});
  PeerFQDN checker(ModePair{"origin", ""});
  std::string log;
  const std::string out = pass(checker, &log, true);
  // peer-b has no usable port: its address joins the set, no rule is made.
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.4.9", "10.0.5.1"}));
  EXPECT_EQ(test::port_rules(), Members{});
  EXPECT_EQ(out.substr(out.find(kClosing) + kClosing.size()),
            "Porta inválida para o ipset peers: \"\" (de 1 a 65535); nenhuma regra adicionada\n");
  const Json after = stored();
  EXPECT_EQ(after[0]["ips"], Json::array({"10.0.4.9"}));
  EXPECT_EQ(after[1]["ips"], Json::array({"10.0.5.1"}));
  EXPECT_EQ(log.rfind("ERROR:vorn.workers.jastil:Error processing file: peer changes not applied: peer-a.vorn.test: ", 0), 0u)
      << log;
}

TEST_F(PeerCheckerTest, AListThatCannotBeReadFailsThePassBeforeAnyReport) {
  PeerFQDN checker(ModePair{"origin", ""});
  for (const char* content : {"", "[1]", "{\"host\": \"peer-a.vorn.test\"}", "[{\"host\": 5}]"}) {
    SCOPED_TRACE(content);
    test::write_text(Utils::peers, content);
    std::string log;
    EXPECT_EQ(pass(checker, &log, true), "");
    EXPECT_EQ(log.rfind("ERROR:vorn.workers.jastil:Error processing file: ", 0), 0u) << log;
  }
  std::filesystem::remove(Utils::peers);
  EXPECT_EQ(pass(checker, nullptr, true), "");
}

TEST_F(PeerCheckerTest, ADistributionNodeMovesAddressesInOriginPeers) {
  write_peers(Json::array({stored_peer("peer-b.vorn.test", Json::array({"10.0.5.9"}))}));
  test::fill_set("origin-peers", {"10.0.5.9"});
  test::fill_set("peers", {"10.0.5.9"});
  PeerFQDN checker(ModePair{"distribution", ""});
  pass(checker);
  EXPECT_EQ(sorted_set_members("origin-peers"), (Members{"10.0.5.1"}));
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.5.9"}));
}

TEST_F(PeerCheckerTest, TheWorkerRunsAPassAtOnceAndAWaitOfADayUntilStopped) {
  write_peers(Json::array());
  std::string log;
  const std::string out = test::capture_stdout([&] {
    log = test::capture_stderr([&] {
      PeerFQDN checker(ModePair{"origin", ""});
      std::vector<std::chrono::milliseconds> waits;
      checker.stop_flag.replace_wait([&](std::chrono::milliseconds asked) {
        waits.push_back(asked);
        if (waits.size() == 1) test::write_text(Utils::peers, "not json");
        if (waits.size() == 2) checker.stop();
      });
      checker.start_thread();
      checker.join();
      EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{86400s, 86400s}));
    });
  });
  // The first pass, then a failed one with two records of the same failure.
  EXPECT_EQ(out, kOpening + kClosing + kNoChange);
  ASSERT_EQ(log.rfind("ERROR:vorn.workers.jastil:Error processing file: ", 0), 0u) << log;
  const std::string first = log.substr(0, log.find('\n'));
  const std::string second = log.substr(first.size() + 1);
  EXPECT_EQ(second, "ERROR:vorn.workers.jastil:Error in processing loop: " +
                        first.substr(std::string("ERROR:vorn.workers.jastil:Error processing file: ").size()) + "\n");
}

TEST_F(PeerCheckerTest, StopEndsAWaitingWorkerAtOnceAndASecondStartStartsNothing) {
  write_peers(Json::array());
  const std::string out = test::capture_stdout([&] {
    PeerFQDN checker(ModePair{"origin", ""});
    checker.start_thread();
    checker.start_thread();
    ASSERT_TRUE(test::eventually([&] { return checker.stop_flag.waiters() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    checker.stop();
    checker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
    // Stopped for good: a later start runs no pass.
    checker.start_thread();
    checker.join();
  });
  EXPECT_EQ(out, kOpening + kClosing + kNoChange);

  // Stopped before it started: no pass at all.
  EXPECT_EQ(test::capture_stdout([&] {
              PeerFQDN checker(ModePair{"origin", ""});
              checker.stop();
              checker.start_thread();
              checker.join();
            }),
            "");
}

TEST_F(PeerCheckerTest, ALookupThatGetsNoAnswerFailsAfterItsBoundAndThePassGoesOn) {
  write_peers(Json::array({stored_peer("peer-silent.vorn.test", Json::array({"10.0.9.1"})),
                           stored_peer("peer-b.vorn.test", Json::array({"10.0.5.9"}))}));
  test::fill_set("peers", {"10.0.9.1", "10.0.5.9"});
  test::SilentNameServer silent;
  const auto saved = PeerFQDN::lookup_timeout;
  PeerFQDN::lookup_timeout = 300ms;
  PeerFQDN checker(ModePair{"origin", ""});
  std::string log;
  const std::string out = pass(checker, &log);
  PeerFQDN::lookup_timeout = saved;
  EXPECT_GT(silent.queries(), 0);
  EXPECT_EQ(log, "ERROR:vorn.workers.jastil:DNS resolution failed for peer-silent.vorn.test: no answer within 300 ms\n"
                 "WARNING:vorn.workers.jastil:No IPs resolved for peer-silent.vorn.test\n");
  EXPECT_EQ(out, kOpening +
                     "Peers Atualizados:\n\n"
                     "Host: peer-b.vorn.test\n"
                     "    IPs Antigos:        10.0.5.9\n"
                     "    IPs Novos:          10.0.5.1\n" +
                     kClosing);
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.5.1", "10.0.9.1"}));
  EXPECT_EQ(stored()[0]["ips"], Json::array({"10.0.9.1"}));
}

TEST_F(PeerCheckerTest, AStopDuringALookupEndsThePassAtOnceWithNothingChanged) {
  // peer-b's change is found first; the stop comes while the next name
  // waits for a name server that never answers.
  write_peers(Json::array({stored_peer("peer-b.vorn.test", Json::array({"10.0.5.9"})),
                           stored_peer("peer-silent.vorn.test", Json::array({"10.0.9.1"}))}));
  const std::string before = test::read_text(Utils::peers);
  test::fill_set("peers", {"10.0.9.1", "10.0.5.9"});
  test::SilentNameServer silent;
  std::string log;
  const std::string out = test::capture_stdout([&] {
    log = test::capture_stderr([&] {
      PeerFQDN checker(ModePair{"origin", ""});
      checker.start_thread();
      ASSERT_TRUE(test::eventually([&] { return silent.queries() > 0; }));
      const auto start = std::chrono::steady_clock::now();
      checker.stop();
      checker.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
    });
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(log, "");
  EXPECT_EQ(test::read_text(Utils::peers), before);
  EXPECT_EQ(sorted_set_members("peers"), (Members{"10.0.5.9", "10.0.9.1"}));
}

TEST(CheckPortTest, TellsAListeningPortFromAClosedOne) {
  test::require_sandbox();
  test::OriginService listening(9099);
  EXPECT_TRUE(PeerFQDN(ModePair{"origin", ""}).check_port("127.0.0.1", 9099, 1));
  EXPECT_FALSE(PeerFQDN(ModePair{"origin", ""}).check_port("127.0.0.1", 9098, 1));
  EXPECT_FALSE(PeerFQDN(ModePair{"origin", ""}).check_port("not an address", 9099, 1));
}

}  // namespace
}  // namespace vorn::workers
