// vorn-host processes killed (SIGKILL) at chosen moments of an edge update,
// a follower pass and a re-application: each moment is a fake tool on PATH
// that blocks at one call until the test has killed the process. What is
// left must be whole, or put right by the next run of the same command.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/edge_fixture.hpp"
#include "support/child_process.hpp"
#include "support/http_services.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using utils::Utils;
using Members = std::vector<std::string>;

// Works on its own copy. Used for set members, whose listing order is not to be relied on.
Members sorted(Members values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Each test follows one order: build a known state, arm a fake with block_at, run the command into
// it with kill_when_blocked, take the fake away, look at what is left, then run the same command
// again where work remains. The fake stands in a directory of tools, so the command under test is
// the unchanged binary.
class Killed : public test::EdgeTest {
 protected:
  void SetUp() override {
    test::EdgeTest::SetUp();
    write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
  }

  static test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return test::run_program(args);
  }

  // Makes `name` a fake that blocks at its first call whose arguments are
  // `arguments` (joined by blanks) and runs `real` (or succeeds, when
  // empty) for every other call.
  void block_at(const std::string& name, const std::string& arguments, const std::string& real = "") {
    // The marker does two jobs: it tells the test that the call was reached, and it disarms the
    // fake, so that later calls with the same arguments pass through.
    marker_ = tools_->dir() + "/" + name + ".blocked";
    // A marker left by an earlier case with the same tool would keep the new fake from ever
    // blocking.
    std::filesystem::remove(marker_);
    // The shell's process id is written to a temporary file and moved into place, so the marker
    // never appears half written. Since exec keeps the process id, that number is also the
    // sleeping process's. The real tool is named by its full path, or the fake would find itself
    // on PATH.
    write_text(tools_->dir() + "/" + name,
               "#!/bin/sh\nif [ \"$*\" = \"" + arguments + "\" ] && [ ! -e " + marker_ + " ]; then\n  echo $$ > " +
                   marker_ + ".tmp && mv " + marker_ + ".tmp " + marker_ + "\n  exec sleep 600\nfi\n" +
                   (real.empty() ? "exit 0\n" : "exec " + real + " \"$@\"\n"));
    std::filesystem::permissions(tools_->dir() + "/" + name, std::filesystem::perms::owner_all);
  }

  // Runs vorn-host with `args` until it blocks in the fake, then kills it
  // and the blocked fake.
  void kill_when_blocked(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    test::ChildProcess child(args);
    // A generous deadline that only bounds a hang.
    for (int i = 0; i < 6000 && !test::present(marker_); ++i) {
      // A command that ends early would never set the marker; this fails at once instead of
      // waiting out the 6000 rounds of 10 ms, about a minute.
      ASSERT_FALSE(child.wait_for(0ms)) << "ended before it reached the blocking call";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(test::present(marker_)) << "never reached the blocking call";
    // SIGKILL cannot be caught, so no handler or destructor of the process gets to tidy up.
    child.kill(SIGKILL);
    // A death by signal is reported in the shell's manner, here 128 + 9 = 137. The blocked fake is
    // a process of its own and would sleep on, so it is killed next by the id in its marker.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    ::kill(std::stoi(read_text(marker_)), SIGKILL);
  }

  // A node that holds one edge, sp01 on 10.0.6.1 port 8080, and nothing else.
  void add_first_edge() {
    // Kernel state, snippets and both documents are all reset, because the cases of one test run
    // one after another on the same node.
    test::reset_packet_filter();
    test::clear_snippets();
    write_text(Utils::edges, "[]");
    write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
    test::quiet_nginx(*tools_);
    // A failed assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(host({"edges", "add", R"({"host": "10.0.6.1", "port": "8080", "name": "sp01"})"}).status, 0);
  }

  // Set by block_at and read by kill_when_blocked, so the fake must be armed first.
  std::string marker_;
};

// Reads the first set of the document, which is "edges" because the fixture writes that set alone.
Json edge_values() { return parse_json(read_text(Utils::ipsetlist), "doc")["list"][0]["values"]; }

TEST_F(Killed, AnUpdateNeverLosesTheEdgeAndItsNextRunFinishesIt) {
  struct Case {
    const char* what;
    std::string tool, arguments, real;
    bool new_record;  // what the kill leaves stored
  };
  // The cases follow the update's own course: old snippets removed, new address added, new record
  // written. Only the last leaves the new record in the file. The ipset fakes pass other calls on
  // to the real tool, as the update needs them to take effect.
  const Case cases[] = {
      {"at the old snippets' reload", "nginx", "-t", "", false},
      {"as the new address joins the set", "ipset", "-A edges 10.0.6.2", "/usr/sbin/ipset", false},
      {"after the record was written", "ipset", "create edges hash:net -exist", "/usr/sbin/ipset", true},
  };
  write_text(Utils::engine, "mode: origin\norigin: 10.0.0.254\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(add_first_edge());
    const Json old = test::edge_list()[0];
    const std::string id = old["id"];
    // The port stays 8080 while name and address change, so exactly one rule for it must remain at
    // the end.
    const std::string update = R"({"host": "10.0.6.2", "port": "8080", "name": "sp02"})";

    // Armed only after the first edge is in place: that add tests nginx too and would block in the
    // fake itself.
    block_at(c.tool, c.arguments, c.real);
    kill_when_blocked({"edges", "update", id, update});
    std::filesystem::remove(tools_->dir() + "/" + c.tool);
    test::quiet_nginx(*tools_);

    Json records = test::edge_list();
    ASSERT_EQ(records.size(), 1u);
    // With the new record stored, the update is not repeated: set, document, rule and snippets
    // must already be right as the kill left them.
    if (c.new_record) {
      EXPECT_EQ(records[0]["name"], "sp02");
    } else {
      // The whole record is compared, id included, since the repeated update has to find the edge
      // by that id.
      EXPECT_EQ(records[0], old);
      // The same update again finishes the work.
      auto again = host({"edges", "update", id, update});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      records = test::edge_list();
      ASSERT_EQ(records.size(), 1u);
    }
    EXPECT_EQ(records[0]["name"], "sp02");
    EXPECT_EQ(records[0]["host"], "10.0.6.2");
    EXPECT_EQ(test::set_members("edges"), (Members{"10.0.6.2"}));
    EXPECT_EQ(edge_values(), Json::array({"10.0.6.2"}));
    EXPECT_EQ(test::input_rules(), (Members{test::edge_port_rule(8080)}));
    EXPECT_EQ(read_text(test::location_file("sp02")), test::location_of("sp02", "10.0.6.2"));
    EXPECT_FALSE(test::present(test::location_file("sp01")));
    EXPECT_FALSE(test::present(test::upstream_file("10.0.6.1")));
  }
}

TEST_F(Killed, ADeletionKilledAtAnyOfItsToolRunsIsFinishedByTheSameDeletion) {
  struct Case {
    const char* what;
    std::string tool, arguments, real;
  };
  // The empty arguments of iptables-save match a call without any, as the fake compares all
  // arguments joined into one string.
  const Case cases[] = {
      {"as the address leaves the set", "ipset", "del edges 10.0.6.1 -exist", "/usr/sbin/ipset"},
      {"at the snippets' test", "nginx", "-t", ""},
      {"at the reload", "nginx", "-s reload", ""},
      {"at the save of the rules", "iptables-save", "", "/usr/sbin/iptables-save"},
      {"at the save of the sets", "ipset", "save", "/usr/sbin/ipset"},
  };
  write_text(Utils::engine, "mode: origin\norigin: 10.0.0.254\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(add_first_edge());
    const std::string id = test::edge_list()[0]["id"];

    block_at(c.tool, c.arguments, c.real);
    kill_when_blocked({"edges", "delete", id});
    std::filesystem::remove(tools_->dir() + "/" + c.tool);
    test::quiet_nginx(*tools_);
    // The record goes last: the edge is still listed, and the same deletion
    // finishes.
    ASSERT_EQ(test::edge_list().size(), 1u);
    const auto again = host({"edges", "delete", id});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // Takes the last line only, since what comes before depends on how far the killed run got. For
    // "a\nnull\n", of size 7, the search starts at 5, finds the break at 1 and yields "null\n".
    // With no earlier break, npos + 1 wraps to 0 and the whole output is compared.
    EXPECT_EQ(again.out.substr(again.out.rfind('\n', again.out.size() - 2) + 1), "null\n");
    EXPECT_EQ(test::edge_list(), Json::array());
    EXPECT_EQ(test::set_members("edges"), Members{});
    EXPECT_EQ(edge_values(), Json::array());
    EXPECT_FALSE(test::present(test::location_file("sp01")));
    EXPECT_FALSE(test::present(test::upstream_file("10.0.6.1")));
  }
}

TEST_F(Killed, AFollowerPassLeavesTheWholeNewListAndTheNextPassPutsTheSetRight) {
  write_text(Utils::engine, "a: 1\nb: 2\nmode: edge\norigin: 127.0.0.1\nvod: null\nz: 3\n");
  write_text(Utils::edges, dump_indented(Json::array({Json{{"id", "0000000a"}, {"host", "10.0.7.9"}, {"port", 80},
                                                           {"name", "old"}}}),
                                         4));
  test::run_capture({"/usr/sbin/ipset", "create", "edges", "hash:net"});
  test::run_capture({"/usr/sbin/ipset", "add", "edges", "10.0.7.9"});
  Json answer = Json::array();
  Members hosts;
  for (int i = 1; i <= 5; ++i) {
    hosts.push_back("10.0.7." + std::to_string(i));
    answer.push_back(Json{{"id", "ffffffff"}, {"host", hosts.back()}, {"port", 8080}, {"name", "e" + std::to_string(i)}});
  }
  test::OriginService origin;
  origin.reply(test::good(dump_one_line(answer)));

  // Killed at the first port test of the additions.
  block_at("iptables", "-nvL -t filter --line-numbers", "/usr/sbin/iptables");
  kill_when_blocked({"follow", "once"});
  std::filesystem::remove(tools_->dir() + "/iptables");
  Members listed;
  for (const Json& record : test::edge_list()) listed.push_back(record["host"]);
  // The new list is complete before the first address is added, and in the order of the answer, so
  // it is compared unsorted.
  EXPECT_EQ(listed, hosts);

  // The list already equals the answer here, yet this pass must still mend the set and the port
  // rule; an unchanged list is no reason to skip them.
  auto again = host({"follow", "once"});
  EXPECT_EQ(again.status, 0) << again.err;
  listed.clear();
  for (const Json& record : test::edge_list()) listed.push_back(record["host"]);
  EXPECT_EQ(listed, hosts);
  EXPECT_EQ(sorted(test::set_members("edges")), hosts);
  EXPECT_EQ(test::input_rules(), (Members{test::edge_port_rule(8080)}));
  EXPECT_EQ(edge_values(), Json(hosts));
}

TEST_F(Killed, AReapplicationIsPutRightByItsNextRun) {
  write_text(Utils::engine, "mode: origin\norigin: 10.0.0.254\n");
  Json edges = Json::array();
  Members hosts;
  for (int i = 1; i <= 3; ++i) {
    hosts.push_back("10.0.8." + std::to_string(i));
    edges.push_back(Json{{"id", "0000000" + std::to_string(i)}, {"host", hosts.back()}, {"port", 80},
                         {"name", "e" + std::to_string(i)}});
  }
  write_text(Utils::edges, dump_indented(edges, 4));
  write_text(Utils::peers, R"([{"oid": 1, "name": "p", "ips": ["10.0.8.9"], "host": "10.0.8.9", "port": 7000,)"
                           R"( "peering": "full", "token": "t", "network_protocol": "tcp"}])");
  // A full run first, so that the killed one has filled sets to empty.
  ASSERT_EQ(host({"reapply"}).status, 0);
  EXPECT_EQ(sorted(test::set_members("edges")), hosts);
  EXPECT_EQ(test::set_members("peers"), (Members{"10.0.8.9"}));

  // Killed after the set was emptied, before the second edge is back.
  block_at("ipset", "test edges 10.0.8.2", "/usr/sbin/ipset");
  kill_when_blocked({"reapply"});
  std::filesystem::remove(tools_->dir() + "/ipset");
  // Each address is tested before it is added: the first edge is back, and the kill came at the
  // test of the second.
  EXPECT_EQ(test::set_members("edges"), (Members{"10.0.8.1"}));

  auto again = host({"reapply"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sorted(test::set_members("edges")), hosts);
  EXPECT_EQ(test::set_members("peers"), (Members{"10.0.8.9"}));
  // Re-application reads the records and must leave their file as it was, byte for byte.
  EXPECT_EQ(read_text(Utils::edges), dump_indented(edges, 4));
}

}  // namespace
}  // namespace vorn
