// vorn-host's worker commands as real processes in the sandbox: single
// passes, and serve/follow started and ended by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_tool.hpp"
#include "support/child_process.hpp"
#include "support/http_services.hpp"
#include "support/proc_locks.hpp"
#include "support/sandbox_fixture.hpp"
#include "support/silent_name_server.hpp"
#include "support/timing.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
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

// A vorn-host started in the background with both outputs in files. It is
// spawned, not forked: a forked child of this many-threaded process must not
// allocate before it runs the program (another thread may hold the
// allocator's lock, which the sanitizer build does not hand over to the
// child), so everything is made ready before.
class Background {
 public:
  explicit Background(const std::vector<std::string>& args) {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    out_ = dir + "/host-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".out";
    err_ = out_ + ".err";
    std::vector<std::string> words = args;
    words.insert(words.begin(), VORN_HOST_PATH);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start vorn-host: ") + std::strerror(rc));
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return std::filesystem::exists(out_) ? read_text(out_) : ""; }
  std::string err() const { return std::filesystem::exists(err_) ? read_text(err_) : ""; }
  // Waits until `ready` holds; false when it did not within the deadline.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) const {
    return test::eventually(ready, limit);
  }
  // Waits for the exit; its status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends the signal and waits for the exit: its status, or -1 when it did
  // not end within the deadline (which only bounds a hang); `took` is the
  // time from the signal to the exit.
  pid_t pid() const { return pid_; }
  int stop(int signal, std::chrono::steady_clock::duration* took = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    for (auto end = start + test::deadline(60s); std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        if (took) *took = std::chrono::steady_clock::now() - start;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string out_, err_;
};

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files of the node's directories whose name marks a temporary of a
// whole-file rewrite.
std::vector<std::string> temporaries() {
  std::vector<std::string> found;
  for (const std::string& dir : {std::filesystem::path(Utils::peers).parent_path().string(), Utils::logpath}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (holds(entry.path().filename().string(), ".tmp-")) found.push_back(entry.path().string());
  }
  return found;
}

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

// True when every line of `lines` is among the lines of `text` (as many
// times as it is in `lines`).
bool has_lines(const std::string& text, Lines lines) {
  const Lines have = sorted_lines(text);
  std::sort(lines.begin(), lines.end());
  return std::includes(have.begin(), have.end(), lines.begin(), lines.end());
}

TEST_F(WorkerCommands, ServeStartsTheWorkersOfTheNodeAndStopsThemOnASignal) {
  struct Case {
    const char* mode;
    const char* origin;
    int signal;
    bool follower, fetcher;
    const char* no_follower;  // the line that says why no follower runs
  };
  const Case cases[] = {
      {"edge", "127.0.0.1", SIGTERM, true, false, nullptr},
      {"distribution", "127.0.0.1", SIGINT, true, true, nullptr},
      {"origin", "127.0.0.1", SIGTERM, false, false,
       "INFO:vorn.host:Origin edge-list follower not started: this node is the origin"},
      {"edge", "127.0.0.1:9099/x", SIGTERM, false, false,
       "WARNING:vorn.host:Origin edge-list follower not started: the origin address '127.0.0.1:9099/x' is not an "
       "address or a host name"},
      {"edge", "", SIGTERM, false, false,
       "WARNING:vorn.host:Origin edge-list follower not started: the engine file gives no origin address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.origin);
    engine(c.mode, c.origin);
    test::OriginService origin;
    test::CentralService central(*certificate_);
    central.reply(test::good("{\"data\": []}"));
    point_at(central);

    // What the workers print and log before the signal: the checker's first
    // pass, the follower's first pass, the fetcher's pass that got no address.
    Lines out = sorted_lines(kReport + kNoChange);
    Lines err = {"INFO:vorn.host:Peer checker started"};
    if (c.fetcher) {
      out.push_back("[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE");
      err.push_back("INFO:vorn.host:Client-address fetcher started");
      err.push_back("ERROR:root:Nao foi possivel obter a lista de IPs externos");
    }
    if (c.follower) {
      out.push_back("O conjunto 'edges' não existe.");
      out.push_back("Todas as edges foram atualizadas");
      err.push_back("INFO:vorn.host:Origin edge-list follower started for 127.0.0.1");
    } else {
      err.push_back(c.no_follower);
    }

    Background serve({"serve"});
    // Every worker has done its first pass and waits (a day, 30 seconds) or
    // has ended: the signal ends them at once.
    ASSERT_TRUE(serve.wait_until([&] { return has_lines(undated(serve.out()), out) && has_lines(serve.err(), err); }))
        << serve.out() << serve.err();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(serve.stop(c.signal, &took), 0) << serve.err();
    EXPECT_LT(took, test::bound(2s));
    EXPECT_TRUE(no_child_left());

    out.push_back("null");
    err.push_back("INFO:vorn.host:Workers stopped");
    std::sort(out.begin(), out.end());
    std::sort(err.begin(), err.end());
    EXPECT_EQ(sorted_lines(undated(serve.out())), out) << serve.out();
    EXPECT_EQ(sorted_lines(serve.err()), err);
    EXPECT_EQ(origin.seen().size(), c.follower ? 1u : 0u);
    EXPECT_EQ(central.seen().size(), c.fetcher ? 1u : 0u);
  }
}

TEST_F(WorkerCommands, ServeStopsAtOnceWhileAWorkerWaitsForASilentPeer) {
  // The fetcher waits for a central service that took its request and
  // keeps the answer back; the peer checker waits for a name server that
  // never answers. Either used to hold the exit back for many seconds.
  struct Case {
    const char* what;
    const char* mode;
    bool fetcher;
  };
  for (const Case c : {Case{"central service", "distribution", true}, Case{"name server", "origin", false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Utils::logpath);
    std::filesystem::create_directories(Utils::logpath);
    engine(c.mode, "127.0.0.1");
    test::OriginService origin;
    test::CentralService central(*certificate_);
    central.reply(test::silence());
    point_at(central);
    std::unique_ptr<test::SilentNameServer> silent;
    if (!c.fetcher) {
      write_text(Utils::peers, dump_indented(Json::array({Json{{"host", "peer-silent.vorn.test"}, {"ips", {"10.0.9.1"}}}}), 2));
      silent = std::make_unique<test::SilentNameServer>();
    }

    Background serve({"serve"});
    ASSERT_TRUE(serve.wait_until([&] {
      if (c.fetcher)
        return !central.seen().empty() && holds(serve.out(), "Todas as edges foram atualizadas") &&
               holds(serve.out(), kNoChange);
      return silent->queries() > 0;
    })) << serve.out() << serve.err();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(serve.stop(SIGTERM, &took), 0) << serve.err();
    EXPECT_LT(took, test::bound(2s));
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(temporaries(), Lines{});

    if (c.fetcher) {
      // The stopped pass wrote no status and logged no failure.
      EXPECT_EQ(sorted_lines(undated(serve.out())),
                sorted_lines(kReport + kNoChange + "O conjunto 'edges' não existe.\nTodas as edges foram atualizadas\n" +
                             "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE\nnull\n"));
      EXPECT_EQ(sorted_lines(serve.err()), sorted_lines("INFO:vorn.host:Peer checker started\n"
                                                        "INFO:vorn.host:Client-address fetcher started\n"
                                                        "INFO:vorn.host:Origin edge-list follower started for 127.0.0.1\n"
                                                        "INFO:vorn.host:Workers stopped\n"));
      EXPECT_TRUE(std::filesystem::is_empty(Utils::logpath));
    } else {
      // The stopped pass reported nothing and changed nothing.
      EXPECT_EQ(serve.out(), "null\n");
      EXPECT_EQ(serve.err(), "INFO:vorn.host:Peer checker started\n"
                             "INFO:vorn.host:Origin edge-list follower not started: this node is the origin\n"
                             "INFO:vorn.host:Workers stopped\n");
      EXPECT_EQ(parse_json(read_text(Utils::peers), Utils::peers)[0]["ips"], Json::array({"10.0.9.1"}));
    }
  }
}

TEST_F(WorkerCommands, ServeStopsAtOnceWhileTheFollowerWaitsForASilentOrigin) {
  engine("edge", "127.0.0.1");
  write_text(Utils::edges, "[]");
  test::OriginService origin;
  origin.reply(test::silence());
  Background serve({"serve"});
  ASSERT_TRUE(serve.wait_until([&] { return !origin.seen().empty() && holds(serve.out(), kNoChange); }))
      << serve.out() << serve.err();
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(serve.stop(SIGTERM, &took), 0) << serve.err();
  EXPECT_LT(took, test::bound(2s));
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(temporaries(), Lines{});
  // The stopped pass changed nothing.
  EXPECT_EQ(read_text(Utils::edges), "[]");
  EXPECT_FALSE(holds(serve.err(), "ERROR:")) << serve.err();
}

TEST_F(WorkerCommands, AFailedFollowerPassIsTriedAgainAfterThePause) {
  engine("edge", "127.0.0.1");
  // The edge list cannot be read: every pass of the follower fails before
  // it changes anything.
  std::filesystem::remove(Utils::edges);
  std::filesystem::create_directories(Utils::edges);
  test::OriginService origin;
  origin.reply(test::good(R"([{"host": "10.0.3.1", "port": 8080, "name": "a"}])"));
  Background serve({"serve"});
  // The second request comes after the pause of 30 seconds.
  ASSERT_TRUE(serve.wait_until([&] { return origin.seen().size() >= 2; }, 90s)) << serve.err();
  EXPECT_FALSE(holds(serve.err(), "ended")) << serve.err();
  EXPECT_TRUE(holds(serve.err(), "ERROR:vorn.utils.kelbrin:Edge list pass failed: ")) << serve.err();
  ASSERT_TRUE(serve.wait_until([&] { return holds(serve.out(), kNoChange); }));
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(serve.stop(SIGTERM, &took), 0);
  EXPECT_LT(took, test::bound(2s));
  EXPECT_TRUE(holds(serve.err(), "INFO:vorn.host:Workers stopped\n"));
}

// Fake tools that hang: each call of a hanging fake appends its pid to one
// file and then blocks; `hangs_once` makes only the first call of the first
// tool hang and hands every other call to the real tool.
class HungTools {
 public:
  HungTools(const std::vector<std::string>& tools, bool hangs_once) {
    for (const std::string& tool : tools) {
      std::string script = "#!/bin/sh\n";
      if (hangs_once) script += "if [ -e " + pids() + " ]; then exec /usr/sbin/" + tool + " \"$@\"; fi\n";
      script += "echo $$ >> " + pids() + "\nexec sleep 600\n";
      write_text(fakes_.dir() + "/" + tool, script);
      std::filesystem::permissions(fakes_.dir() + "/" + tool, std::filesystem::perms::owner_all);
    }
  }
  // The fakes still alive are ended, whatever the test saw.
  ~HungTools() {
    for (pid_t pid : started()) ::kill(pid, SIGKILL);
  }
  // The pids of the calls that hung, in order.
  std::vector<pid_t> started() const {
    std::vector<pid_t> found;
    if (!std::filesystem::exists(pids())) return found;
    std::istringstream lines(read_text(pids()));
    for (std::string line; std::getline(lines, line);) found.push_back(std::stoi(line));
    return found;
  }
  bool gone(pid_t pid) const { return ::kill(pid, 0) == -1 && errno == ESRCH; }

 private:
  std::string pids() const { return fakes_.dir() + "/hung.pids"; }
  test::FakeTools fakes_;
};

TEST_F(WorkerCommands, AStopEndsAToolRunThatHangsAndStartsNoOther) {
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::vector<std::string> tools;
    bool hangs_once;
    Lines out, err;  // besides the workers' first lines
  };
  const Lines serve_err = {"INFO:vorn.host:Origin edge-list follower started for 127.0.0.1",
                           "INFO:vorn.host:Peer checker started", "INFO:vorn.host:Workers stopped"};
  const Lines serve_out = sorted_lines(kReport + kNoChange + "null\n");
  const Case cases[] = {
      {"serve, one run hung", {"serve"}, {"ipset"}, true, serve_out, serve_err},
      {"serve, every run hung", {"serve"}, {"ipset", "iptables", "iptables-save", "iptables-restore"}, false,
       serve_out, serve_err},
      {"follow, one run hung", {"follow"}, {"ipset"}, true, {"null"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine("edge", "127.0.0.1");
    write_text(Utils::edges, "[]");
    test::OriginService origin;
    origin.reply(test::good(R"([{"host": "10.0.3.1", "port": 8080, "name": "a"}])"));
    std::unique_ptr<Background> process;
    std::vector<pid_t> hung;
    {
      HungTools tools(c.tools, c.hangs_once);
      process = std::make_unique<Background>(c.command);
      ASSERT_TRUE(process->wait_until([&] { return !tools.started().empty(); })) << process->err();
      // serve: the peer checker has done its pass as well.
      if (c.command[0] == "serve") {
        ASSERT_TRUE(process->wait_until([&] { return holds(process->out(), kNoChange); }));
      }
      std::chrono::steady_clock::duration took{};
      EXPECT_EQ(process->stop(SIGTERM, &took), 0) << process->err();
      EXPECT_LT(took, test::bound(2s));
      hung = tools.started();
      // The run in flight was ended, and none started after it.
      EXPECT_EQ(hung.size(), 1u);
      for (pid_t pid : hung) EXPECT_TRUE(tools.gone(pid)) << pid;
      EXPECT_TRUE(no_child_left());
    }
    EXPECT_EQ(sorted_lines(undated(process->out())), c.out) << process->out();
    Lines err = c.err;
    std::sort(err.begin(), err.end());
    EXPECT_EQ(sorted_lines(process->err()), err) << process->err();
    EXPECT_EQ(temporaries(), Lines{});
    // The pass ended in its run after the list was replaced; the next pass
    // puts the set right.
    EXPECT_EQ(parse_json(read_text(Utils::edges), Utils::edges).size(), 1u);
    const auto r = host({"follow", "once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(test::run_capture({"ipset", "list", "edges"}), "\n10.0.3.1\n"));
  }
}

// A pass that waits for the change lock, which another process holds, ends
// on a stop as a tool run does: the worker ends within the bound, with no
// failure line, and nothing has changed.
TEST_F(WorkerCommands, AStopEndsAPassThatWaitsForTheChangeLock) {
  const std::string peers = R"([{"oid": 1, "name": "a", "ips": ["10.0.4.1"], "host": "peer-a.vorn.test", "port": 7000,)"
                            R"( "peering": "full", "token": "t", "network_protocol": "tcp"}])";
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* mode;
    std::string err;
  };
  const Case cases[] = {
      {"the peer checker of serve", {"serve"}, "origin",
       "INFO:vorn.host:Peer checker started\n"
       "INFO:vorn.host:Origin edge-list follower not started: this node is the origin\n"
       "INFO:vorn.host:Workers stopped\n"},
      {"the follower", {"follow"}, "edge", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine(c.mode, "127.0.0.1");
    write_text(Utils::edges, "[]");
    write_text(Utils::peers, peers);
    test::set_host_names({{"central.vorn.test", "127.0.0.1"}, {"peer-a.vorn.test", "10.0.4.2"}});
    test::OriginService origin;
    origin.reply(test::good(R"([{"host": "10.0.3.1", "port": 8080, "name": "a"}])"));
    test::ChildProcess holder({LOCK_HELPER_PATH, "change"});
    ASSERT_EQ(holder.read_line(), "locked");
    Background process(c.command);
    ASSERT_TRUE(process.wait_until([&] { return test::blocked_flocks(change_lock_file(), process.pid()) > 0; }))
        << process.err();
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(process.stop(SIGTERM, &took), 0) << process.err();
    EXPECT_LT(took, test::bound(2s));
    EXPECT_EQ(process.err(), c.err);
    EXPECT_EQ(read_text(Utils::peers), peers);
    EXPECT_EQ(read_text(Utils::edges), "[]");
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(no_child_left());
  }
}

TEST_F(WorkerCommands, AStopEndsThePeerCheckersPassInAHungRunBeforeTheListChanges) {
  engine("origin", "");
  const std::string peers = R"([{"oid": 1, "name": "a", "ips": ["10.0.4.1"], "host": "peer-a.vorn.test", "port": 7000,)"
                            R"( "peering": "full", "token": "t", "network_protocol": "tcp"}])";
  write_text(Utils::peers, peers);
  test::set_host_names({{"central.vorn.test", "127.0.0.1"}, {"peer-a.vorn.test", "10.0.4.2"}});
  HungTools tools({"ipset"}, true);
  Background serve({"serve"});
  ASSERT_TRUE(serve.wait_until([&] { return !tools.started().empty(); })) << serve.err();
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(serve.stop(SIGTERM, &took), 0) << serve.err();
  EXPECT_LT(took, test::bound(2s));
  ASSERT_EQ(tools.started().size(), 1u);
  EXPECT_TRUE(tools.gone(tools.started()[0]));
  EXPECT_TRUE(no_child_left());
  // The report was printed; the change stopped in its first run, which is
  // no failure, and the list keeps the stored address for the next pass to
  // apply.
  EXPECT_EQ(undated(serve.out()), kOpening + "Peers Atualizados:\n\nHost: peer-a.vorn.test\n"
                                             "    IPs Antigos:        10.0.4.1\n    IPs Novos:          10.0.4.2\n"
                                             "\n\n*** Validação dos peers finalizada ***\n\n\nnull\n");
  EXPECT_EQ(serve.err(), "INFO:vorn.host:Peer checker started\n"
                         "INFO:vorn.host:Origin edge-list follower not started: this node is the origin\n"
                         "INFO:vorn.host:Workers stopped\n");
  EXPECT_EQ(read_text(Utils::peers), peers);
  EXPECT_EQ(temporaries(), Lines{});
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
    // The failed pass has said so: the follower waits out its pause.
    ASSERT_TRUE(follow.wait_until([&] { return follow.out() == kFailed; })) << follow.out() << follow.err();
    EXPECT_EQ(follow.stop(SIGTERM), 0) << follow.err();
    EXPECT_EQ(follow.out(), kFailed + "null\n");
    EXPECT_TRUE(no_child_left());
  }
  auto r = host({"follow", "once"});
  EXPECT_EQ(r.status, 1) << r.err;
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
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(undated(r.out), "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - DATE\n"
                            "\"no address\"\n");
  // Only https with a host and a port is taken, and the refusal does not
  // repeat the value.
  const std::string port = std::to_string(central.port());
  for (const std::string& url : {"http://central.vorn.test:" + port, "https://user:s3cret@central.vorn.test:" + port,
                                 "https://central.vorn.test:" + port + "/api?token=s3cret",
                                 "https://central.vorn.test:" + port + "/", "https://central.vorn.test:" + port + "#s3cret"}) {
    SCOPED_TRACE(url);
    ::setenv("VORN_CENTRAL_URL", url.c_str(), 1);
    r = host({"central", "fetch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\": \"VORN_CENTRAL_URL must be https://HOST or https://HOST:PORT, HOST a host name or "
                     "an address, without user information, path, query or fragment\"}\n");
    EXPECT_EQ(r.err, "");
  }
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
