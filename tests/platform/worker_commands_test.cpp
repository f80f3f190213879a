// vorn-host's worker commands as real processes in the sandbox: single
// passes, and serve/follow started and ended by a signal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_services.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using utils::Utils;
using Lines = std::vector<std::string>;

const std::string kOpening = "\n\n*** Inicio da rotina de validação dos peers - DATE ***\n";
const std::string kReport = kOpening + "\n\n*** Validação dos peers finalizada ***\n\n\n";
const std::string kNoChange = "Sem alterações - Arquivo peers.json inalterado.\n";
const std::string kFailed =
    "Não foi possível solicitar as edges para a origin, instale a versao mais recente do vorn-net-firewall na "
    "origin para resolver o problema.\n";

// The report's and the status lines' time stamps, which a separate process
// takes from the real clock.
std::string undated(const std::string& text) {
  static const std::regex stamp(R"(\d\d/\d\d/\d{4} - \d\d:\d\d)");
  return std::regex_replace(text, stamp, "DATE");
}

Lines sorted_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A vorn-host started in the background with both outputs in files.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    out_ = dir + "/host-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".out";
    err_ = out_ + ".err";
    std::FILE* out = std::fopen(out_.c_str(), "w");
    std::FILE* err = std::fopen(err_.c_str(), "w");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(err), 2);
      std::vector<char*> argv;
      std::string host = VORN_HOST_PATH;
      argv.push_back(host.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(host.c_str(), argv.data());
      ::_exit(127);
    }
    std::fclose(out);
    std::fclose(err);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // Waits until `ready` holds, at most 20 seconds.
  bool wait_until(const std::function<bool()>& ready) const {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits for the exit; its status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends the signal and waits for the exit; its status, or -1 when it did
  // not end within `limit`.
  int stop(int signal, std::chrono::milliseconds limit = 5s) {
    ::kill(pid_, signal);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string out_, err_;
};

class WorkerCommands : public test::SandboxTest {
 protected:
  static void SetUpTestSuite() {
    // Orphans of vorn-host would come to this process: none may be left.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    certificate_ = new test::Certificate(test::make_certificate(dir, "central.vorn.test"));
  }
  static void TearDownTestSuite() { delete certificate_; }
  void SetUp() override {
    SandboxTest::SetUp();
    std::filesystem::create_directories(Utils::logpath);
    write_text(Utils::peers, "[]");
    write_text(Utils::edges, "[]");
    test::set_host_names({{"central.vorn.test", "127.0.0.1"}});
  }
  void TearDown() override {
    ::unsetenv("VORN_CENTRAL_URL");
    ::unsetenv("VORN_CA_FILE");
  }
  void engine(const std::string& mode, const std::string& origin) {
    write_text(Utils::engine, "a: 1\nb: 2\nmode: " + mode + "\norigin: " + origin + "\nvod: null\nz: 3\n");
  }
  void point_at(const test::CentralService& central) {
    ::setenv("VORN_CENTRAL_URL", ("https://central.vorn.test:" + std::to_string(central.port())).c_str(), 1);
    ::setenv("VORN_CA_FILE", certificate_->cert_file.c_str(), 1);
  }
  test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return test::run_program(args);
  }
  static bool no_child_left() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }

  static test::Certificate* certificate_;
};

test::Certificate* WorkerCommands::certificate_ = nullptr;

TEST_F(WorkerCommands, ServeStartsTheWorkersOfTheNodeAndStopsThemOnASignal) {
  struct Case {
    const char* mode;
    const char* origin;
    int signal;
    bool follower, fetcher;
  };
  const Case cases[] = {
      {"edge", "127.0.0.1", SIGTERM, true, false},
      {"distribution", "127.0.0.1", SIGINT, true, true},
      {"origin", "127.0.0.1", SIGTERM, false, false},
      {"edge", "127.0.0.1:9099/x", SIGTERM, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.origin);
    engine(c.mode, c.origin);
    test::OriginService origin;
    test::CentralService central(*certificate_);
    central.reply(test::good("{\"data\": []}"));
    point_at(central);

    Background serve({"serve"});
    ASSERT_TRUE(serve.wait_until([&] {
      return serve.out().find(kNoChange) != std::string::npos && (!c.follower || !origin.seen().empty()) &&
             (!c.fetcher || !central.seen().empty());
    })) << serve.out() << serve.err();
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    // Every worker is waiting (a day, 30 seconds) or has ended: the signal
    // ends them at once.
    EXPECT_EQ(serve.stop(c.signal), 0) << serve.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(no_child_left());

    Lines expected = sorted_lines(kReport + kNoChange + "null\n");
    std::string err = "INFO:vorn.host:Peer checker started\n";
    if (c.fetcher) {
      for (const auto& line : sorted_lines("[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE\n"))
        expected.push_back(line);
      err += "INFO:vorn.host:Client-address fetcher started\n";
    }
    if (c.follower) {
      expected.push_back("O conjunto 'edges' não existe.");
      expected.push_back("Todas as edges foram atualizadas");
      err += "INFO:vorn.host:Origin edge-list follower started for 127.0.0.1\n";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(undated(serve.out())), expected) << serve.out();
    if (c.fetcher) err += "ERROR:root:Nao foi possivel obter a lista de IPs externos\n";
    err += "INFO:vorn.host:Workers stopped\n";
    EXPECT_EQ(sorted_lines(serve.err()), sorted_lines(err));
    EXPECT_EQ(origin.seen().size(), c.follower ? 1u : 0u);
    EXPECT_EQ(central.seen().size(), c.fetcher ? 1u : 0u);
  }
}

TEST_F(WorkerCommands, AFailedFollowerPassIsLoggedAndEndsNoWorker) {
  engine("edge", "127.0.0.1");
  // The edge list cannot be read: the follower's pass fails before it
  // changes anything.
  std::filesystem::remove(Utils::edges);
  std::filesystem::create_directories(Utils::edges);
  test::OriginService origin;
  origin.reply(test::good(R"([{"host": "10.0.3.1", "port": 8080, "name": "a"}])"));
  Background serve({"serve"});
  ASSERT_TRUE(serve.wait_until([&] {
    return serve.err().find("ERROR:vorn.utils.kelbrin:Edge list pass failed: ") != std::string::npos &&
           serve.out().find(kNoChange) != std::string::npos;
  })) << serve.err();
  EXPECT_EQ(serve.err().find("Origin edge-list follower ended"), std::string::npos);
  // Still serving: the signal ends it as usual.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_NE(serve.err().find("INFO:vorn.host:Workers stopped\n"), std::string::npos);
  EXPECT_EQ(origin.seen().size(), 1u);
}

TEST_F(WorkerCommands, PeerChecksLoseNoPeerThatAnotherProcessAddsMeanwhile) {
  engine("origin", "");
  write_text(Utils::peers, R"([{"oid": 1, "name": "a", "ips": ["10.0.4.9"], "host": "peer-a.vorn.test", "port": 7000,)"
                           R"( "peering": "full", "token": "t", "network_protocol": "tcp"}])");
  int added = 0;
  for (int round = 0; round < 6; ++round) {
    // Each round the name moves, so every check rewrites the list.
    test::set_host_names({{"central.vorn.test", "127.0.0.1"}, {"peer-a.vorn.test", round % 2 ? "10.0.4.1" : "10.0.4.2"}});
    std::vector<std::unique_ptr<Background>> running;
    running.push_back(std::make_unique<Background>(std::vector<std::string>{"peers", "check"}));
    for (int i = 0; i < 4; ++i, ++added) {
      const std::string ip = "10.0.20." + std::to_string(added + 1);
      running.push_back(std::make_unique<Background>(std::vector<std::string>{
          "peers", "add", R"({"oid": "7", "name": "p", "ips": [")" + ip + R"("], "host": ")" + ip + R"(", "port": "7001", "peering": "full", "networkProtocol": "tcp"})"}));
    }
    for (auto& process : running) EXPECT_EQ(process->wait(), 0) << process->err();
  }
  const Json peers = parse_json(read_text(Utils::peers), Utils::peers);
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(added + 1)) << dump_indented(peers, 2);
  EXPECT_EQ(peers[0]["host"], "peer-a.vorn.test");
  EXPECT_EQ(peers[0]["ips"], Json::array({"10.0.4.1"}));
}

TEST_F(WorkerCommands, FollowRunsUntilASignalAndFollowOnceRunsOnePass) {
  engine("edge", "127.0.0.1");
  test::OriginService origin;
  origin.reply(test::status(500));
  {
    Background follow({"follow"});
    ASSERT_TRUE(follow.wait_until([&] { return !origin.seen().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(follow.stop(SIGTERM), 0) << follow.err();
    EXPECT_EQ(follow.out(), kFailed + "null\n");
    EXPECT_TRUE(no_child_left());
  }
  auto r = host({"follow", "once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFailed + "false\n");

  origin.reply(test::good("[]"));
  r = host({"follow", "once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "O conjunto 'edges' não existe.\nTodas as edges foram atualizadas\ntrue\n");
  EXPECT_EQ(origin.seen().size(), 3u);
}

TEST_F(WorkerCommands, PeersCheckAndCentralFetchRunOnePass) {
  engine("edge", "127.0.0.1");
  auto r = host({"peers", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(undated(r.out), kReport + kNoChange + "null\n");

  test::CentralService central(*certificate_);
  central.reply(test::good("{\"data\": [{\"last_ip\": \"10.0.10.1\"}]}"));
  point_at(central);
  r = host({"central", "fetch"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(undated(r.out),
            "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE\n"
            "[Distribution Monitor] Iniciando atualização dos endereços no firewall\n"
            "[Distribution Monitor] Verificação finalizada com sucesso.\n\n"
            "\"updated\"\n");
  EXPECT_EQ(undated(read_text(Utils::logpath + "/fetch_central_firewall.log")),
            "{\n  \"date\": \"DATE\",\n  \"response\": \"OK\"\n}");

  // Without the test's certificate the service is not trusted.
  ::unsetenv("VORN_CA_FILE");
  r = host({"central", "fetch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(undated(r.out), "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE\n"
                            "\"no address\"\n");
  // Only an https URL is taken.
  ::setenv("VORN_CENTRAL_URL", ("http://central.vorn.test:" + std::to_string(central.port())).c_str(), 1);
  r = host({"central", "fetch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\": \"VORN_CENTRAL_URL must be an https URL without a trailing slash\"}\n");
  EXPECT_EQ(central.seen().size(), 1u);
}

TEST_F(WorkerCommands, ReapplyRefillsTheSetsOfTheNode) {
  engine("origin", "");
  write_text(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
  write_text(Utils::edges, R"([{"id": "0000000a", "group": null, "description": null, "label": null,)"
                           R"( "host": "10.0.1.1", "port": 8080, "name": "a"}])");
  test::run_capture({"ipset", "create", "edges", "hash:net"});
  test::run_capture({"ipset", "add", "edges", "10.9.9.9"});
  auto r = host({"reapply"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "O conjunto 'vod' não existe.\n"
            "Members for block edges cleared successfully.\n"
            "Host 10.0.1.1 adicionado ao conjunto 'edges'.\n"
            "O conjunto 'peers' não existe.\n"
            "null\n");
  const std::string listing = test::run_capture({"ipset", "list", "edges"});
  EXPECT_NE(listing.find("10.0.1.1"), std::string::npos);
  EXPECT_EQ(listing.find("10.9.9.9"), std::string::npos);

  write_text(Utils::edges, "[{\"host\": ");
  r = host({"reapply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "O conjunto 'vod' não existe.\n"
                   "{\"error\": \"Invalid JSON in /usr/local/etc/qor/edges.json: line 1 column 11\"}\n");
}

}  // namespace
}  // namespace vorn
