// vorn-host's peers, sets and rule-restore commands, run as the real program.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using test::read_text;
using test::saved_input_rules;
using test::run_capture;
using test::sorted_members;
using test::run_program;
using test::write_text;
using utils::Utils;

// What a peer's registration or deletion prints while it saves rules and sets, ahead of the JSON
// result. Its absence from an expected output means that the run saved nothing.
const std::string kSaveLines =
    "[INFO] Nenhuma regras default encontrada\n"
    "[INFO] Nenhuma regras customizadas encontrada\n"
    "[INFO] Regras salvas com sucesso\n"
    "[INFO] IPSets salvos em ipset.sets\n";

// The whole output of a refused request, one JSON line; comparing against it also shows that
// nothing was printed before the refusal.
std::string refusal(const std::string& detail) {
  return dump_one_line(Json{{"status", 422}, {"detail", detail}}) + "\n";
}

// Runs the program against an empty peers list in the mode "origin". The tests keep no state in
// memory between calls: each host() is a new process that finds its state in the files, the sets
// and the rules.
class HostPeers : public test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    mode("origin");
    write_text(Utils::peers, "[]");
  }
  // May be called again in the middle of a test; the next host() is a new process and works with
  // the mode written last.
  void mode(const std::string& name) {
    write_text(Utils::engine, "a: 1\nb: 2\nmode: " + name + "\norigin: 10.0.0.1\nvod: null\nz: 3\n");
  }
  test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return run_program(args);
  }
};

TEST_F(HostPeers, RegularNodeAddsListsFindsAndDeletesAPeer) {
  auto r = host({"peers", "add", R"({"oid": 3, "name": "p", "ips": ["10.1.0.1"], "host": "p.example", "port": "8080"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSaveLines + "null\n");
  r = host({"peers", "add", R"({"oid": 3, "ips": ["10.1.0.1"], "host": "p.example", "port": "8080"})"});
  // The first line is plain UTF-8 text, while the result after it is JSON with its accents
  // escaped. The address is tried against the set before the duplicate is reported, so both lines
  // appear.
  EXPECT_EQ(r.out, "Não foi possível adicionar o host 10.1.0.1 ao ipset.\n\"Este host j\\u00e1 foi adicionado.\"\n");

  const std::string file = read_text(Utils::peers);
  r = host({"peers", "list"});
  // The file already holds the list in the form in which the command prints it, apart from the
  // final newline.
  EXPECT_EQ(r.out, file + "\n");
  const std::string token = Json::parse(file)[0]["token"];
  r = host({"peers", "one", token});
  EXPECT_EQ(r.out, dump_one_line(Json::parse(file)[0]) + "\n");
  // An unknown token gives an empty object and not null.
  EXPECT_EQ(host({"peers", "one", "nobody"}).out, "{}\n");
  EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n");
  // One rule, although the peer was sent twice.
  EXPECT_EQ(saved_input_rules(),
            "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 8080 -m comment --comment vorn -j ACCEPT\n");

  r = host({"peers", "delete", R"({"token": ")" + token + R"("})"});
  // The deletion saves rules and sets again, so the same lines come before its result.
  EXPECT_EQ(r.out, kSaveLines + "null\n");
  EXPECT_EQ(sorted_members("peers"), "");
  EXPECT_EQ(read_text(Utils::peers), "[]");
}

TEST_F(HostPeers, RequestsTheModeCannotServeOrThatAreMalformedAreRefused) {
  struct Case {
    // The mode matters just for the first two cases. The third and fourth also ask an "origin"
    // node for "peers central" but get an error about `ips`, so the shape of the argument is
    // checked before the mode. List positions count from 0: the 7 is ips[1]. An address such as
    // "-exist" would look like an option to ipset.
    const char* mode;
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {"origin", {"peers", "central", R"(["10.1.0.1"])"},
       "peers central is served on a distribution node only; this node's mode is 'origin'"},
      {"vod", {"rules", "restore", R"(["*filter", "COMMIT"])"},
       "rules restore is not served on a node in the mode 'vod': its rules controller restores no rule lines"},
      {"origin", {"peers", "central", R"("10.1.0.1")"}, "ips: value is not a valid list"},
      {"origin", {"peers", "central", R"(["10.1.0.1", 7])"}, "ips[1]: value is not a text"},
      {"origin", {"rules", "restore", R"({"rules": []})"}, "rules: value is not a valid list"},
      {"origin", {"peers", "delete", R"({"host": "p.example"})"}, "token: field required"},
      {"origin", {"peers", "add", R"({"ips": "10.1.0.1"})"}, "ips: value is not a valid list"},
      {"origin", {"sets", "create", R"({"name": "x"})"}, "typevar: field required"},
      {"origin", {"sets", "append", R"({"name": "x", "ip": "-exist"})"}, "ip: must not begin with '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    mode(c.mode);
    auto r = host(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, refusal(c.detail));
  }
  // The refused deletion and registration among the cases left the list as SetUp wrote it.
  EXPECT_EQ(read_text(Utils::peers), "[]");
}

TEST_F(HostPeers, SetsAreCreatedAndFilledThroughTheRuleSetController) {
  auto r = host({"sets", "create", R"({"name": "ops", "typevar": "hash:net"})"});
  EXPECT_EQ(r.out, "\"success\"\n");
  r = host({"sets", "append", R"({"name": "ops", "ip": "10.9.0.0/24"})"});
  EXPECT_EQ(r.out, "\"success\"\n");
  EXPECT_EQ(sorted_members("ops"), "10.9.0.0/24\n");
  r = host({"sets", "append", R"({"name": "none", "ip": "10.9.0.1"})"});
  // Unlike the refusals above, this request is well formed; ipset itself fails because the set
  // does not exist, so the status is 1 and the error quotes the command.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("'ipset', 'add', 'none', '10.9.0.1', '-exist'"), std::string::npos) << r.out;
}

TEST_F(HostPeers, RulesRestoreReplacesTheTableOrReturnsTheRefusal) {
  auto r = host({"rules", "restore", R"(["*filter", "-A INPUT -s 10.0.0.7/32 -j ACCEPT", "COMMIT", ""])"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Flushing chain `INPUT'\nFlushing chain `FORWARD'\nFlushing chain `OUTPUT'\n"
                   "ACCEPT  all opt -- in * out *  10.0.0.7  -> 0.0.0.0/0  \nnull\n");
  EXPECT_EQ(saved_input_rules(), "-A INPUT -s 10.0.0.7/32 -j ACCEPT\n");
  r = host({"rules", "restore", R"(["*filter", "-A INPUT -j NO-SUCH", "COMMIT"])"});
  EXPECT_EQ(r.status, 1);
  Json result = Json::parse(r.out.substr(r.out.rfind('{')));
  EXPECT_NE(result["error"].get<std::string>().find("iptables-restore"), std::string::npos) << r.out;
  EXPECT_EQ(saved_input_rules(), "-A INPUT -s 10.0.0.7/32 -j ACCEPT\n");
}

// Starts eight registrations before it waits for any, so that they overlap, each with its own host
// and address but all with port 9000. A process that wrote back a list read too early would lose
// another's record.
TEST_F(HostPeers, ConcurrentRegistrationsInSeparateProcessesAllLand) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string request = R"({"oid": 1, "ips": ["10.2.0.)" + std::to_string(i + 1) + R"("], "host": "h)" +
                                std::to_string(i) + R"(", "port": "9000"})";
    children.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{VORN_HOST_PATH, "peers", "add", request}));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  Json stored = Json::parse(read_text(Utils::peers));
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kProcesses));
  std::set<std::string> hosts;
  for (const Json& record : stored) hosts.insert(record["host"].get<std::string>());
  // The size alone would not notice one host stored twice in place of another, so the names must
  // differ too.
  EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kProcesses));
  // The port-open test and the append are one step across processes.
  EXPECT_EQ(saved_input_rules(),
            "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 9000 -m comment --comment vorn -j ACCEPT\n");
}

// Kills 24 registrations at random moments and reads the list after each one; a half-written file
// would fail to parse or hold a record without its eight fields.
TEST_F(HostPeers, RegistrationsKilledAtAnyMomentLeaveAWholePeerList) {
  // How long a whole registration takes here: kills fall anywhere within it.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(host({"peers", "add", R"({"oid": 1, "ips": ["10.3.2.1"], "host": "timed", "port": "9100"})"}).status, 0);
  // A quarter longer than the measured run, so that some kills come too late and those
  // registrations finish. A run of 40 ms gives delays of up to 50 ms.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin) * 5 / 4;
  // The fixed seed repeats the same sequence of random numbers, though the moments still depend on
  // the measured time.
  std::mt19937 random(12345);
  int landed = 0;
  for (int i = 0; i < 24; ++i) {
    const std::string request = R"({"oid": 1, "ips": ["10.3.0.)" + std::to_string(i + 1) + R"("], "host": "k)" +
                                std::to_string(i) + R"(", "port": "9100"})";
    test::ChildProcess child({VORN_HOST_PATH, "peers", "add", request});
    // Adding 1 lets the delay reach the whole span and keeps the divisor from being zero.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
    child.kill(SIGKILL);
    // Counts the children that ended by themselves before the signal; a killed one reports 128
    // plus the signal number.
    if (child.wait() == 0) ++landed;
    // Whatever the moment, the file is the old list or the new one, whole.
    Json stored = Json::parse(read_text(Utils::peers));
    ASSERT_TRUE(stored.is_array());
    for (const Json& record : stored) ASSERT_EQ(record.size(), 8u) << record;
  }
  auto r = host({"peers", "add", R"({"oid": 2, "ips": ["10.3.1.1"], "host": "after", "port": "9100"})"});
  // Whatever the killed runs left behind must not block or break a later registration.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(read_text(Utils::peers)).back()["host"], "after");
  // Printed for information and not checked, since the count depends on the speed of the machine.
  std::cout << landed << " of 24 registrations ran to their end\n";
}


TEST_F(HostPeers, DeletionWhoseAddressesCannotBeRemovedPrintsOneLineForThePeer) {
  // No set "peers" exists, so ipset refuses every removal.
  write_text(Utils::peers, R"([{"host": "p", "ips": ["10.1.0.1", "10.1.0.2"], "port": 8080, "token": "T"}])");
  auto r = host({"peers", "delete", R"({"token": "T"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The line names both addresses but quotes just the command for the first one. The failure does
  // not stop the deletion: rules and sets are saved and the peer leaves the list.
  EXPECT_EQ(r.out,
            "Erro ao remover o IP ['10.1.0.1', '10.1.0.2']: Command ['ipset', 'del', 'peers', '10.1.0.1', '-exist'] "
            "returned non-zero exit status 1.\n" + kSaveLines + "null\n");
  EXPECT_EQ(read_text(Utils::peers), "[]");
}

// An installed program, found where the node keeps them (never a fake).
std::string installed(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed");
}

// `name` first on PATH, in the directory of `tools`: the first call whose
// first argument is `first` (any call when `first` is empty) writes its pid
// to DIR/blocked and then waits until it is killed; every other call runs
// the installed program.
void add_blocking_tool(test::FakeTools& tools, const std::string& name, const std::string& first) {
  const std::string dir = tools.dir();
  // mkdir succeeds for one caller only, so a single call blocks even when several arrive together.
  // The pid is written under a hidden name and then renamed, so a reader of `blocked` never finds
  // it empty. exec keeps the shell's pid for sleep, which makes the written pid the one to kill.
  const std::string script =
      "#!/bin/sh\n"
      "if { [ -z '" + first + "' ] || [ \"$1\" = '" + first + "' ]; } && mkdir '" + dir + "/.blocking' 2>/dev/null; then\n"
      "  echo $$ >'" + dir + "/.blocked' && mv '" + dir + "/.blocked' '" + dir + "/blocked'\n"
      "  exec sleep 100000\n"
      "fi\n"
      "exec '" + installed(name) + "' \"$@\"\n";
  write_text(dir + "/" + name, script);
  ASSERT_EQ(::chmod((dir + "/" + name).c_str(), 0755), 0);
}

// Waits until `child` reaches the blocking tool, kills it there with SIGKILL,
// then ends the blocked tool too. False when the child ended first.
bool kill_when_blocked(test::ChildProcess& child, const std::string& tools_dir) {
  const std::string mark = tools_dir + "/blocked";
  // An upper limit, so that a tool that is never reached fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(mark.c_str(), F_OK) != 0) {
    // Each round waits up to 5 ms for the child to end; a child that ends without reaching the
    // tool makes the result false at once.
    if (child.wait_for(std::chrono::milliseconds(5)) || std::chrono::steady_clock::now() > deadline) return false;
  }
  child.kill(SIGKILL);
  // The program has to be dead before its tool is ended, or it could see the tool fail and carry
  // on. A killed child reports 128 + 9 = 137.
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  // The tool is a process of its own that outlives the program and would sleep on, so it is killed
  // by the pid it left.
  const pid_t tool = std::stoi(read_text(mark));
  ::kill(tool, SIGKILL);
  return true;
}

const std::string kPeerRule8080 =
    "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport 8080 -m comment --comment vorn -j ACCEPT\n";
const std::string kDuplicate = "\"Este host j\\u00e1 foi adicionado.\"\n";
const std::string kMemberThere = "Não foi possível adicionar o host 10.1.0.1 ao ipset.\n";

TEST_F(HostPeers, RegistrationKilledAfterTheListIsWrittenIsRepairedByItsNextRun) {
  const std::string request = R"({"oid": 3, "ips": ["10.1.0.1"], "host": "p.example", "port": "8080"})";
  const struct {
    const char* moment;
    std::string tool, first;
    std::string next_output;  // of the repeated registration
  } cases[] = {
      {"creating the set", "ipset", "create", kDuplicate},
      {"adding the member", "ipset", "-A", kDuplicate},
      {"appending the port rule", "iptables", "-A", kMemberThere + kDuplicate},
      {"saving the rules", "iptables-save", "", kMemberThere + kDuplicate},
      {"saving the sets", "ipset", "save", kMemberThere + kDuplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    test::reset_packet_filter();
    write_text(Utils::peers, "[]");
    {
      test::FakeTools tools;
      add_blocking_tool(tools, c.tool, c.first);
      test::ChildProcess killed({VORN_HOST_PATH, "peers", "add", request});
      ASSERT_TRUE(kill_when_blocked(killed, tools.dir()));
    }
    // The peer is listed, whole, whatever the sets and rules hold by now.
    const std::string listed = read_text(Utils::peers);
    ASSERT_EQ(Json::parse(listed).size(), 1u);
    EXPECT_EQ(Json::parse(listed)[0]["host"], "p.example");

    // The repeated request finds its host listed: it answers so, with exit
    // status 1, and still admits the addresses.
    auto r = host({"peers", "add", request});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.next_output);
    EXPECT_EQ(read_text(Utils::peers), listed);
    EXPECT_EQ(sorted_members("peers"), "10.1.0.1\n");
    EXPECT_EQ(saved_input_rules(), kPeerRule8080);
  }
}

TEST_F(HostPeers, DeletionKilledWhileTakingOutTheAddressesIsFinishedByTheSameDeletion) {
  auto r = host({"peers", "add", R"({"oid": 3, "ips": ["10.1.0.1", "10.1.0.2"], "host": "p", "port": "8080"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listed = read_text(Utils::peers);
  const std::string token = Json::parse(listed)[0]["token"];
  const std::string request = R"({"token": ")" + token + R"("})";
  {
    test::FakeTools tools;
    add_blocking_tool(tools, "ipset", "del");
    test::ChildProcess killed({VORN_HOST_PATH, "peers", "delete", request});
    ASSERT_TRUE(kill_when_blocked(killed, tools.dir()));
  }
  // The addresses go first: the peer is still listed.
  EXPECT_EQ(read_text(Utils::peers), listed);

  // Meanwhile another peer comes with one of the addresses: it stays.
  r = host({"peers", "add", R"({"oid": 4, "ips": ["10.1.0.2"], "host": "q", "port": "8080"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = host({"peers", "delete", request});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSaveLines + "null\n");
  EXPECT_EQ(sorted_members("peers"), "10.1.0.2\n");
  const Json left = Json::parse(read_text(Utils::peers));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["host"], "q");
}

}  // namespace
}  // namespace vorn
