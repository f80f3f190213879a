// The stop of every run of the process. A stop is for good, so this binary
// holds its one story alone: runs before the arming, armed runs, the stop
// of the runs in flight, and the runs after it.
#include "vorn/base/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/descriptors.hpp"
#include "support/fake_tool.hpp"
#include "support/timing.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid of a program and of its process group, as it sees them.
struct Seen {
  pid_t pid = 0, group = 0;
};
Seen seen_by_a_program() {
  RunOptions o;
  o.out = Stream::capture;
  o.check = true;
  std::istringstream words(run({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, o).out);
  Seen seen;
  words >> seen.pid >> seen.group;
  return seen;
}

// Waits for the end of `pid`, an orphan that comes to this process; its
// status, or -1 when it has not ended by the deadline (which only bounds a
// hang).
int end_of_orphan(pid_t pid) {
  int status = -1;
  const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  return ended ? status : -1;
}

TEST(RunStop, AStopEndsEveryRunInFlightWithItsGroupAndStartsNoRunAfter) {
  // The orphans of a stopped program come to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::FakeTools tools;
  tools.add("probe", "probed");

  // Unarmed, a program stays in the process group of its caller.
  Seen before = seen_by_a_program();
  EXPECT_EQ(before.group, ::getpgrp());

  arm_run_stop();
  arm_run_stop();  // a second arming changes nothing
  EXPECT_FALSE(runs_stopped());
  // Armed, each program leads a group of its own; runs are as they were.
  Seen armed = seen_by_a_program();
  EXPECT_EQ(armed.group, armed.pid);
  RunOptions timed;
  timed.timeout = 200ms;
  RunResult late = run({"sleep", "5"}, timed);
  EXPECT_TRUE(late.timed_out);
  EXPECT_EQ(late.signal, SIGKILL);
  RunOptions captured;
  captured.out = Stream::capture;
  EXPECT_EQ(run({"probe"}, captured).out, "probed");

  // Two runs hang, one with its output read and one with it inherited, each
  // in a shell that waits for a child of its own.
  const std::vector<std::string> descriptors = test::open_descriptors();
  const std::string dir = tools.dir();
  struct Hung {
    Stream out;
    std::string marker;
    std::future<std::string> outcome;
  };
  Hung hung[] = {{Stream::capture, dir + "/captured", {}}, {Stream::inherit, dir + "/inherited", {}}};
  for (Hung& h : hung) {
    const std::vector<std::string> argv = {
        "sh", "-c", "sleep 600 & echo $! > " + h.marker + ".tmp; mv " + h.marker + ".tmp " + h.marker + "; wait"};
    RunOptions o;
    o.out = h.out;
    o.timeout = std::chrono::hours(1);
    h.outcome = std::async(std::launch::async, [argv, o] {
      try {
        run(argv, o);
        return std::string("ended without a stop");
      } catch (const RunStopped& e) {
        EXPECT_EQ(std::string(e.what()), "Command " + format_argv(argv) + " was stopped");
        return std::string("stopped");
      }
    });
  }
  for (Hung& h : hung) ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(h.marker); }));

  const auto start = std::chrono::steady_clock::now();
  stop_runs();
  for (Hung& h : hung) {
    ASSERT_EQ(h.outcome.wait_for(test::deadline(20s)), std::future_status::ready);
    EXPECT_EQ(h.outcome.get(), "stopped");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
  EXPECT_TRUE(runs_stopped());
  // Their pipes and the descriptors they waited on were closed.
  EXPECT_EQ(test::open_descriptors(), descriptors);
  // The shells' own children went with them: killed, not left running.
  for (Hung& h : hung) {
    const int status = end_of_orphan(std::stoi(read_all(h.marker)));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // After the stop no run starts.
  for (const auto& argv : {std::vector<std::string>{"probe"}, std::vector<std::string>{"probe", "again"}}) {
    try {
      run(argv, captured);
      ADD_FAILURE() << "a run started after the stop";
    } catch (const RunStopped& e) {
      EXPECT_EQ(std::string(e.what()), "Command " + format_argv(argv) + " was stopped");
    }
  }
  EXPECT_THROW(run_output({"probe"}), RunStopped);
  EXPECT_EQ(tools.calls("probe").size(), 1u);
  stop_runs();  // a second stop changes nothing
  EXPECT_TRUE(runs_stopped());
}

}  // namespace
}  // namespace vorn
