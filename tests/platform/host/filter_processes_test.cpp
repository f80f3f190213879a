// The packet filter under several vorn-host processes at once and under
// kills: real processes, the real tools, in the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

extern char** environ;

namespace vorn {
namespace {

using test::read_text;
using test::run_capture;
using test::write_text;
using utils::Utils;

// A process started in a process group of its own, its outputs in files.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    static int serial = 0;
    const std::string base = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                             "/proc-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }

  // The exit status (128 + signal when killed).
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Kills the whole group and reaps every process of it, those that the
  // dead process left behind included (this test process is their
  // subreaper): afterwards nothing of the group can still change the filter.
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (true) {
      pid_t reaped = ::waitpid(-pid_, &status, 0);
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0) break;
    }
  }

  std::string out() const { return read_text(out_path_); }
  std::string err() const { return read_text(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// The filter table without iptables-save's "#" lines and counters.
std::string filter_state() { return test::saved_table("filter", test::Counters::zeroed); }

std::string engine_text(const std::string& origin) {
  return "# engine\nname: node1\nmode: origin\norigin: " + origin + "\nvod: null\nport: 1935\n";
}

// A document opening 22 to everyone and `port` to the set "ops".
std::string document(int port) {
  return R"({"list": [
    {"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "ops", "type": "hash:net", "values": ["10.9.0.0/24"], "ssh": [{"dstport": )" +
         std::to_string(port) + R"(, "target": "ACCEPT", "protocol": "tcp"}]}
  ]})";
}

const std::string kUserRule = "-A INPUT -s 10.5.0.0/16 -p tcp -m tcp --dport 8080 -m comment --comment vorn-user -j ACCEPT";

class FilterProcesses : public test::SandboxTest {
 protected:
  void SetUp() override {
    test::SandboxTest::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    write_text(Utils::engine, engine_text("null"));
    write_text(Utils::userrules, "*filter\n" + kUserRule + "\nCOMMIT\n");
  }

  static std::vector<std::string> host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return args;
  }
};

TEST_F(FilterProcesses, SixteenHostsAtOnceFailNothingDuplicateNothingAndLoseNoUpdate) {
  write_text(Utils::ipsetlist, document(9000));
  // The node runs its template and user rules when the requests come.
  {
    Process first(host({"rules", "load"}));
    ASSERT_EQ(first.wait(), 0) << first.out() << first.err();
  }
  struct Started {
    std::string what;
    std::string result;  // the last line it must print
    Process process;
  };
  std::vector<Started> started;
  std::vector<std::string> origins;
  // Each load sees its own engine file, and so its own origin address,
  // through a bind mount in a mount namespace of its own; the documents,
  // the lock files and the filter are the ones all processes share.
  const std::string own_engine =
      "mount --bind \"$1\" " + Utils::engine + " && shift && exec \"$@\"";
  // Seven loads, four adds, three saves and two edge-list creations, mixed.
  const std::string plan = "LALSLEALSLALSEAL";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (plan[i] == 'L') {
      const std::string origin = "10.0.1." + n;
      const std::string engine = std::string(std::getenv("TMPDIR")) + "/engine-" + n;
      write_text(engine, engine_text(origin));
      origins.push_back(origin);
      std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                       own_engine, "sh", engine};
      for (const auto& arg : host({"rules", "load"})) argv.push_back(arg);
      started.push_back({"load " + origin, "null", Process(argv)});
    } else if (plan[i] == 'A') {
      const std::string rule = R"({"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "10.8.0.)" + n +
                               R"(", "srcport": "", "iout": "", "dst": "", "dstport": "443"})";
      started.push_back({"add " + n, "\"success\"", Process(host({"rules", "add", rule}))});
    } else if (plan[i] == 'S') {
      started.push_back({"save " + n, "null", Process(host({"rules", "save"}))});
    } else {
      started.push_back({"add-edges-json " + n, "null", Process(host({"add-edges-json"}))});
    }
  }
  ASSERT_EQ(started.size(), 16u);

  int created = 0;
  for (auto& s : started) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.process.wait(), 0) << s.process.out() << s.process.err();
    const std::string out = s.process.out();
    EXPECT_EQ(last_line(out), s.result) << out << s.process.err();
    if (s.what.rfind("load ", 0) == 0) {
      EXPECT_NE(out.find("[SUCCESS] Regras carregadas com sucesso.\n"), std::string::npos) << out;
    }
    if (out.find("Arquivo edges.json criado") != std::string::npos) ++created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(read_text(Utils::edges), "[]");

  // Every rule once: the template, the user rule, whatever adds survived.
  const std::string state = filter_state();
  std::map<std::string, int> seen;
  std::istringstream lines(state);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-A ", 0) == 0) ++seen[line];
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line << "\n" << state;
  for (const std::string& expected :
       {std::string("-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT"),
        std::string("-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT"),
        std::string("-A INPUT -p tcp -m set --match-set ops src -m tcp --dport 9000 -m comment --comment "
                    "vorn-default -j ACCEPT"),
        kUserRule})
    EXPECT_EQ(seen[expected], 1) << expected << "\n" << state;
  EXPECT_NE(state.find(":INPUT DROP"), std::string::npos) << state;

  // Every load's origin address reached the document and the set.
  Json saved_document = read_json_file(Utils::ipsetlist);
  std::set<std::string> in_document;
  for (const auto& group : saved_document["list"])
    if (group["name"] == "origin")
      for (const auto& value : group["values"]) in_document.insert(value.get<std::string>());
  EXPECT_EQ(in_document, std::set<std::string>(origins.begin(), origins.end()));
  std::string listing = run_capture({"ipset", "list", "origin"});
  for (const auto& origin : origins) EXPECT_NE(listing.find("\n" + origin + "\n"), std::string::npos) << origin;

  // The saved rule files hold each line once.
  for (const std::string& file : {Utils::defaultrules, Utils::userrules, Utils::iptablerules}) {
    std::map<std::string, int> saved_lines;
    std::istringstream saved(read_text(file));
    for (std::string line; std::getline(saved, line);)
      if (line.rfind("-A ", 0) == 0) {
        EXPECT_EQ(++saved_lines[line], 1) << file << ": " << line;
      }
  }
}

TEST_F(FilterProcesses, LoadsKilledAtRandomMomentsLeaveThePreviousFilterOrTheNewTemplate) {
  // What a load gives, whole and without its user rules, for each of two
  // documents.
  std::map<int, std::string> whole, template_only;
  auto run_host = [&](const std::vector<std::string>& args) {
    Process p(host(args));
    ASSERT_EQ(p.wait(), 0) << p.out() << p.err();
  };
  for (int port : {9000, 9001}) {
    write_text(Utils::ipsetlist, document(port));
    run_host({"rules", "reset"});
    template_only[port] = filter_state();
    run_host({"rules", "load"});
    whole[port] = filter_state();
    ASSERT_NE(whole[port], template_only[port]);
    ASSERT_NE(whole[port].find(kUserRule), std::string::npos) << whole[port];
  }
  ASSERT_NE(whole[9000], whole[9001]);

  // How long a whole load takes: kills fall anywhere within it.
  const auto begin = std::chrono::steady_clock::now();
  run_host({"rules", "load"});
  const auto duration = std::chrono::steady_clock::now() - begin;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 5 / 4;

  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> outcomes;
  int port = 9000;
  for (int i = 0; i < 50; ++i) {
    port = i % 2 ? 9000 : 9001;
    write_text(Utils::ipsetlist, document(port));
    const std::string before = filter_state();
    Process load(host({"rules", "load"}));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span)(random)));
    load.kill_group();
    const std::string after = filter_state();
    SCOPED_TRACE("load " + std::to_string(i));
    ASSERT_NE(after.find(":INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n"), std::string::npos) << after;
    if (after == before) {
      ++outcomes["previous filter"];
    } else if (after == template_only[port]) {
      ++outcomes["template without user rules"];
    } else if (after == whole[port]) {
      ++outcomes["whole load"];
    } else {
      ADD_FAILURE() << "neither the previous filter nor the new template:\n" << after << "\nbefore:\n" << before;
    }
  }
  for (const auto& [outcome, count] : outcomes) std::cout << outcome << ": " << count << "\n";

  // The next load brings the user rules back, and clears the files of
  // staged rules that the killed loads left.
  run_host({"rules", "load"});
  EXPECT_EQ(filter_state(), whole[port]);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_NE(entry.path().filename().string().rfind("vorn-filter-", 0), 0u) << entry.path();
}


// Waits (a deadline only bounds a hang) until `done` holds.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True while process `pid` waits for an flock held by another (a "->" line
// of /proc/locks).
bool waits_for_a_lock(pid_t pid) {
  std::istringstream locks(read_text("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow >> kind >> mode >> access >> owner;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// The files of rule lines for iptables-restore in the temporary directory.
std::vector<std::string> restore_files() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vorn-restore-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST_F(FilterProcesses, ARestoreKilledAtAnyMomentLeavesNoFileOfRuleLinesForGood) {
  const std::vector<std::string> restore = host({"rules", "restore", R"(["*filter", "-A INPUT -j ACCEPT", "COMMIT"])"});
  ASSERT_EQ(restore_files(), std::vector<std::string>{});

  // Killed while it waits for the change lock, which this process holds.
  {
    auto lock = lock_changes();
    Process waiting(restore);
    ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(waiting.pid()); }));
    waiting.kill_group();
    lock.unlock();
    EXPECT_EQ(restore_files(), std::vector<std::string>{});
  }

  // Killed while iptables-restore runs: its file is left, and the next
  // restore removes it.
  {
    test::FakeTools tools;
    const std::string started = tools.dir() + "/started";
    write_text(tools.dir() + "/iptables-restore",
               "#!/bin/sh\n: > '" + started + ".new' && mv '" + started + ".new' '" + started + "'\nexec sleep 600\n");
    std::filesystem::permissions(tools.dir() + "/iptables-restore", std::filesystem::perms::owner_all);
    Process running(restore);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }));
    running.kill_group();
    EXPECT_EQ(restore_files().size(), 1u);
  }
  Process next(restore);
  EXPECT_EQ(next.wait(), 0) << next.out() << next.err();
  EXPECT_EQ(last_line(next.out()), "null");
  EXPECT_EQ(restore_files(), std::vector<std::string>{});
  EXPECT_EQ(test::saved_input_rules(), "-A INPUT -j ACCEPT\n");
}

}  // namespace
}  // namespace vorn
