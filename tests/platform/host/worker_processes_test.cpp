// A re-application and a peer check of one vorn-host process meeting the
// requests of another at the moment that matters: a fake tool on PATH holds
// the worker at one call, or the name server holds its answer, while the
// request runs. What a request answered as done stays done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "support/child_process.hpp"
#include "support/edge_fixture.hpp"
#include "support/proc_locks.hpp"
#include "support/silent_name_server.hpp"
#include "support/timing.hpp"
#include "vorn/base/locks.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using utils::Utils;
using Members = std::vector<std::string>;

// A fake `name` in `dir` that holds its first call whose arguments are
// `arguments` (joined by blanks) until the test releases it, and runs `real`
// for that call and every other.
class Gate {
 public:
  Gate(const std::string& dir, const std::string& name, const std::string& arguments, const std::string& real)
      : marker_(dir + "/" + name + ".held"), fifo_(dir + "/" + name + ".gate"), script_(dir + "/" + name) {
    std::filesystem::remove(marker_);
    std::filesystem::remove_all(marker_ + ".d");
    std::filesystem::remove(fifo_);
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_);
    write_text(script_, "#!/bin/sh\nif [ \"$*\" = \"" + arguments + "\" ] && mkdir " + marker_ +
                            ".d 2>/dev/null; then\n  echo $$ > " + marker_ + ".tmp && mv " + marker_ + ".tmp " +
                            marker_ + "\n  read line < " + fifo_ + "\nfi\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  // A call still held is let go, so that nothing is left waiting.
  ~Gate() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
    std::filesystem::remove(script_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool held() const { return test::present(marker_); }
  // Lets the held call go on.
  void release() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + fifo_);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }

 private:
  std::string marker_, fifo_, script_;
};

std::vector<std::string> host(std::vector<std::string> args) {
  args.insert(args.begin(), VORN_HOST_PATH);
  return args;
}

// True once `process` has ended or waits for one of the locks in `files`
// that another process holds.
bool ended_or_waits(test::ChildProcess& process, const std::vector<std::string>& files) {
  if (process.wait_for(0ms)) return true;
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return test::blocked_flocks(file, process.pid()) > 0; });
}

const std::string kChangeLock = std::string(kLockDirectory) + "/change.lock";

Members sorted(Members values) {
  std::sort(values.begin(), values.end());
  return values;
}

Members edge_hosts() {
  Members hosts;
  for (const Json& record : test::edge_list()) hosts.push_back(record["host"]);
  return sorted(hosts);
}

Members document_edges() {
  Members values;
  const Json document = parse_json(read_text(Utils::ipsetlist), "document");
  for (const Json& group : document["list"])
    if (group["name"] == "edges")
      for (const Json& value : group["values"]) values.push_back(value);
  return sorted(values);
}

Json peer(const std::string& host, const Json& ips, const std::string& token) {
  return Json{{"oid", 1},        {"name", "p " + host}, {"ips", ips},     {"host", host},
              {"port", 7000},    {"peering", "full"},   {"token", token}, {"network_protocol", "tcp"}};
}

Json peer_list() { return parse_json(read_text(Utils::peers), "peer list"); }

class WorkerProcesses : public test::EdgeTest {
 protected:
  void SetUp() override {
    test::EdgeTest::SetUp();
    write_text(Utils::engine, "mode: origin\norigin: 10.0.0.254\n");
    write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
    write_text(Utils::edges, "[]");
    write_text(Utils::peers, "[]");
  }

  // Runs `worker` until the gate holds it, then `request` until it has ended
  // or waits at a lock the worker holds; then lets the worker go on. Both
  // must succeed.
  void meet(Gate& gate, const std::vector<std::string>& worker, const std::vector<std::string>& request) {
    meet(gate, worker, [&] { return request; });
  }
  // The same with the request made once the worker is held (from what the
  // worker has stored by then).
  void meet(Gate& gate, const std::vector<std::string>& worker,
            const std::function<std::vector<std::string>()>& request) {
    test::ChildProcess running(host(worker));
    ASSERT_TRUE(test::eventually([&] { return gate.held() || running.wait_for(0ms); }));
    ASSERT_TRUE(gate.held()) << "the worker ended before it reached the held call";
    test::ChildProcess asked(host(request()));
    ASSERT_TRUE(test::eventually([&] { return ended_or_waits(asked, {kChangeLock}); }));
    gate.release();
    EXPECT_EQ(running.wait(), 0);
    EXPECT_EQ(asked.wait(), 0);
  }
};

TEST_F(WorkerProcesses, AnEdgeDeletedOrMovedDuringAReapplicationStaysDeletedOrMoved) {
  struct Case {
    const char* what;
    std::vector<std::string> request;
    Members left;
  };
  const Case cases[] = {
      {"deleted", {"edges", "delete", "00000003"}, {"10.0.8.1", "10.0.8.2"}},
      {"moved", {"edges", "update", "00000003", R"({"host": "10.0.8.4", "port": "80", "name": "e3"})"},
       {"10.0.8.1", "10.0.8.2", "10.0.8.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::reset_packet_filter();
    Json edges = Json::array();
    for (int i = 1; i <= 3; ++i)
      edges.push_back(Json{{"id", "0000000" + std::to_string(i)}, {"host", "10.0.8." + std::to_string(i)},
                           {"port", 80}, {"name", "e" + std::to_string(i)}});
    write_text(Utils::edges, dump_indented(edges, 4));
    write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
    ASSERT_EQ(test::run_program(host({"reapply"})).status, 0);
    ASSERT_EQ(sorted(test::set_members("edges")), (Members{"10.0.8.1", "10.0.8.2", "10.0.8.3"}));

    {
      // The re-application is held after its read, as it puts the second
      // edge back.
      Gate gate(tools_->dir(), "ipset", "test edges 10.0.8.2", "/usr/sbin/ipset");
      meet(gate, {"reapply"}, c.request);
    }
    EXPECT_EQ(edge_hosts(), c.left);
    EXPECT_EQ(sorted(test::set_members("edges")), c.left);
    EXPECT_EQ(document_edges(), c.left);
  }
}

TEST_F(WorkerProcesses, APeerDeletedDuringAReapplicationIsNotRegisteredAgain) {
  const Json first = peer("10.0.8.9", Json::array({"10.0.8.9"}), "token-1");
  write_text(Utils::peers, dump_one_line(Json::array({first, peer("10.0.8.10", Json::array({"10.0.8.10"}), "token-2")})));
  {
    // Held as the first peer's address goes back into the emptied set.
    Gate gate(tools_->dir(), "ipset", "-A peers 10.0.8.9", "/usr/sbin/ipset");
    meet(gate, {"reapply"}, {"peers", "delete", R"({"token": "token-2"})"});
  }
  EXPECT_EQ(peer_list(), Json::array({first}));
  EXPECT_EQ(test::set_members("peers"), (Members{"10.0.8.9"}));
}

// A change held at one of its tool runs while another change of the node
// is asked for: the second waits for the first to end, and then does all it
// answers as done.
TEST_F(WorkerProcesses, AChangeAskedForWhileAnotherRunsWaitsAndStaysDone) {
  test::quiet_nginx(*tools_);
  const std::string new_edge = R"({"host": "10.0.8.5", "port": "8085", "name": "e5"})";
  const std::string new_peer =
      R"({"oid": "5", "name": "p5", "ips": ["10.0.8.20"], "host": "10.0.8.20", "port": "7005"})";
  auto stored_id = [] { return test::edge_list().back()["id"].get<std::string>(); };
  auto stored_token = [] { return peer_list().back()["token"].get<std::string>(); };
  struct Case {
    const char* what;
    std::vector<std::string> worker;
    std::string held;  // the worker's ipset call that is held
    std::function<std::vector<std::string>()> request;
    Members hosts;     // listed, in the set and in the document afterwards
    Members peers;     // in the set "peers" afterwards
  };
  const Case cases[] = {
      {"an edge deleted during a rules load", {"rules", "load"}, "add edges 10.0.8.1 -exist",
       [] { return std::vector<std::string>{"edges", "delete", "00000003"}; }, {"10.0.8.1", "10.0.8.2"}, {}},
      {"an edge added and deleted at once", {"edges", "add", new_edge}, "-A edges 10.0.8.5",
       [&] { return std::vector<std::string>{"edges", "delete", stored_id()}; },
       {"10.0.8.1", "10.0.8.2", "10.0.8.3"}, {}},
      {"a peer added and deleted at once", {"peers", "add", new_peer}, "-A peers 10.0.8.20",
       [&] { return std::vector<std::string>{"peers", "delete", R"({"token": ")" + stored_token() + R"("})"}; },
       {"10.0.8.1", "10.0.8.2", "10.0.8.3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::reset_packet_filter();
    test::clear_snippets();
    Json edges = Json::array();
    for (int i = 1; i <= 3; ++i)
      edges.push_back(Json{{"id", "0000000" + std::to_string(i)}, {"host", "10.0.8." + std::to_string(i)},
                           {"port", 80}, {"name", "e" + std::to_string(i)}});
    write_text(Utils::edges, dump_indented(edges, 4));
    write_text(Utils::peers, "[]");
    write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": )"
                                     R"(["10.0.8.1", "10.0.8.2", "10.0.8.3"], "ssh": []}]})");
    ASSERT_EQ(test::run_program(host({"reapply"})).status, 0);
    {
      Gate gate(tools_->dir(), "ipset", c.held, "/usr/sbin/ipset");
      meet(gate, c.worker, c.request);
    }
    EXPECT_EQ(edge_hosts(), c.hosts);
    EXPECT_EQ(sorted(test::set_members("edges")), c.hosts);
    EXPECT_EQ(document_edges(), c.hosts);
    EXPECT_EQ(peer_list(), Json::array());
    EXPECT_EQ(test::set_members("peers"), c.peers);
    // No route for an edge that no list holds.
    EXPECT_FALSE(test::present(test::location_file("e5")));
    EXPECT_FALSE(test::present(test::upstream_file("10.0.8.5")));
  }
}

TEST_F(WorkerProcesses, APeerCheckNeverUndoesARequestAnsweredDuringItsLookups) {
  struct Case {
    const char* what;
    std::vector<std::string> request;
    Members members;     // of the set "peers" afterwards
    Members hosts;       // listed afterwards, in order
  };
  const Case cases[] = {
      // Another peer on the address that the checked one leaves keeps it.
      {"a peer added on the old address",
       {"peers", "add",
        R"({"oid": "7", "name": "b", "ips": ["10.0.4.9"], "host": "10.0.4.9", "port": "7001", "peering": "full"})"},
       {"10.0.4.1", "10.0.4.9"},
       {"peer-a.vorn.test", "10.0.4.9"}},
      // A peer deleted meanwhile gets none of its new addresses.
      {"the checked peer deleted", {"peers", "delete", R"({"token": "token-a"})"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::reset_packet_filter();
    write_text(Utils::peers, dump_indented(Json::array({peer("peer-a.vorn.test", Json::array({"10.0.4.9"}), "token-a")}), 2));
    test::run_capture({"/usr/sbin/ipset", "create", "peers", "hash:net"});
    test::run_capture({"/usr/sbin/ipset", "add", "peers", "10.0.4.9"});

    test::SilentNameServer names;
    test::ChildProcess check(host({"peers", "check"}));
    // The look-up of the checked peer's name is held until the request has
    // been answered.
    std::optional<test::SilentNameServer::Query> query;
    while (true) {
      query = names.next_query(test::deadline(20s));
      ASSERT_TRUE(query) << "the checker asked for no address";
      if (query->type() == 1) break;
      names.answer(*query, "0.0.0.0");
    }
    const test::ProgramResult answered = test::run_program(host(c.request));
    ASSERT_EQ(answered.status, 0) << answered.out << answered.err;
    // A query asked again meanwhile gets the same answer.
    names.answer(*query, "10.0.4.1");
    while (auto again = names.next_query(0ms)) names.answer(*again, "10.0.4.1");
    EXPECT_EQ(check.wait(), 0);

    EXPECT_EQ(sorted(test::set_members("peers")), c.members);
    Members hosts;
    for (const Json& record : peer_list()) hosts.push_back(record["host"]);
    EXPECT_EQ(hosts, c.hosts);
    if (!c.hosts.empty()) {
      EXPECT_EQ(peer_list()[0]["ips"], Json::array({"10.0.4.1"}));
    }
  }
}

}  // namespace
}  // namespace vorn
