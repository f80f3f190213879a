#include "vorn/base/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/descriptors.hpp"
#include "support/fake_tool.hpp"
#include "vorn/base/errors.hpp"

extern char** environ;

namespace vorn {
namespace {

using namespace std::chrono_literals;

// True when this process has no child left, running or unreaped.
bool no_children() {
  int wstatus;
  return ::waitpid(-1, &wstatus, WNOHANG) < 0 && errno == ECHILD;
}

RunOptions capture_both() {
  RunOptions o;
  o.out = Stream::capture;
  o.err = Stream::capture;
  return o;
}

TEST(ProcessRunner, CapturesBothStreamsAndStatus) {
  RunResult r = run({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"}, capture_both());
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.ok());
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  RunResult r = run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, capture_both());
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  RunResult r = run({"printf", "%s|", "a b", "$(echo x)", ";", "*"}, capture_both());
  EXPECT_EQ(r.out, "a b|$(echo x)|;|*|");
}

TEST(ProcessRunner, DiscardedStreamsAreNotCaptured) {
  RunOptions o;
  o.out = Stream::discard;
  o.err = Stream::discard;
  RunResult r = run({"sh", "-c", "echo out; echo err >&2"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRunner, CheckedFailureNamesArgvAndStatus) {
  RunOptions o;
  o.check = true;
  try {
    run({"sh", "-c", "exit 4"}, o);
    FAIL();
  } catch (const CommandFailed& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_EQ(e.argv(), (std::vector<std::string>{"sh", "-c", "exit 4"}));
    std::string what = e.what();
    EXPECT_NE(what.find("['sh', '-c', 'exit 4']"), std::string::npos) << what;
    EXPECT_NE(what.find("4"), std::string::npos);
  }
  EXPECT_NO_THROW(run({"true"}, o));
}

TEST(ProcessRunner, MissingProgramIsStartFailure) {
  EXPECT_THROW(run({"vorn-no-such-program-xyz"}), StartFailure);
  EXPECT_THROW(run({}), StartFailure);
}

// Every way a program cannot be started gives the error number that the C
// library's own PATH search (posix_spawnp) gives, and the same text.
TEST(ProcessRunner, StartFailuresAreThoseOfAPathSearchByTheCLibrary) {
  test::FakeTools tools;
  const std::string dir = tools.dir();
  std::ofstream(dir + "/vorn-not-executable") << "#!/bin/sh\n";
  ::chmod((dir + "/vorn-not-executable").c_str(), 0644);
  std::filesystem::create_directory(dir + "/vorn-a-directory");
  ::chmod((dir + "/vorn-a-directory").c_str(), 0755);
  std::ofstream(dir + "/vorn-no-interpreter") << "no line saying what runs this\n";
  ::chmod((dir + "/vorn-no-interpreter").c_str(), 0755);
  struct Case {
    std::string program;
    int error;
  } cases[] = {
      {"vorn-no-such-program-xyz", ENOENT},  {"vorn-not-executable", EACCES},
      {"vorn-a-directory", EACCES},          {"vorn-no-interpreter", ENOEXEC},
      {dir + "/vorn-missing", ENOENT},       {dir + "/vorn-not-executable", EACCES},
      {"./vorn-no-such-program-xyz", ENOENT}, {"", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    char* args[] = {const_cast<char*>(c.program.c_str()), nullptr};
    pid_t pid = 0;
    int by_library = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args, environ);
    if (by_library == 0) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(by_library, c.error);
    for (int round = 0; round < 2; ++round) {  // the second one after a lookup was kept
      try {
        run({c.program, "x"});
        ADD_FAILURE() << "no StartFailure";
      } catch (const StartFailure& e) {
        EXPECT_EQ(e.error_number(), c.error);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot start " + format_argv({c.program, "x"}) + ": " + std::strerror(c.error));
      }
    }
  }
}

std::string output_of(const std::vector<std::string>& argv) {
  RunOptions o;
  o.out = Stream::capture;
  return run(argv, o).out;
}

// A program is found as PATH stands at each run: an earlier run never hides
// a program that a later search would find first.
TEST(ProcessRunner, ProgramsAreFoundAsOnPathNow) {
  test::FakeTools first;
  const std::string real = output_of({"uname", "-s"});
  ASSERT_NE(real, "");
  // Put first on PATH after the lookup, under the same PATH value.
  first.add("uname", "fake uname\n");
  EXPECT_EQ(output_of({"uname", "-s"}), "fake uname\n");
  {
    test::FakeTools second;  // another PATH value, a fake of its own
    second.add("uname", "second fake\n");
    EXPECT_EQ(output_of({"uname", "-s"}), "second fake\n");
  }
  EXPECT_EQ(output_of({"uname", "-s"}), "fake uname\n");  // PATH as before: its own lookup
  std::filesystem::remove(first.dir() + "/uname");
  EXPECT_EQ(output_of({"uname", "-s"}), real);
  first.add("uname", "back again\n");
  EXPECT_EQ(output_of({"uname", "-s"}), "back again\n");
  std::filesystem::remove(first.dir() + "/uname");
  ::setenv("PATH", (first.dir() + ":/nowhere").c_str(), 1);
  EXPECT_THROW(run({"uname"}), StartFailure);
  // A relative directory on PATH is searched from the current directory.
  const auto old_dir = std::filesystem::current_path();
  std::filesystem::current_path(first.dir());
  first.add("vorn-here", "here\n");
  ::setenv("PATH", "/nowhere::/bin", 1);
  EXPECT_EQ(output_of({"vorn-here"}), "here\n");
  std::filesystem::current_path(old_dir);
  EXPECT_THROW(run({"vorn-here"}), StartFailure);
}

// Sets the modification time of a directory an hour back, as that of a
// directory on PATH that nobody has changed for a while.
void age(const std::string& dir) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// With directories that have not changed for a while, a change on PATH or a
// program gone from where it was found still takes effect at the next run.
TEST(ProcessRunner, AKeptLookupGivesWayToAChangeOnPath) {
  test::FakeTools later;
  later.add("vorn-probe", "later\n");
  test::FakeTools first;
  first.add("vorn-probe", "first\n");
  age(first.dir());
  age(later.dir());
  EXPECT_EQ(output_of({"vorn-probe"}), "first\n");
  EXPECT_EQ(output_of({"vorn-probe"}), "first\n");
  // Gone from its directory, the directory's time set back as it was.
  std::filesystem::remove(first.dir() + "/vorn-probe");
  age(first.dir());
  EXPECT_EQ(output_of({"vorn-probe"}), "later\n");
  EXPECT_EQ(output_of({"vorn-probe"}), "later\n");
  // Put back into a directory searched before the one it was found in.
  first.add("vorn-probe", "first again\n");
  EXPECT_EQ(output_of({"vorn-probe"}), "first again\n");
  std::filesystem::remove(first.dir() + "/vorn-probe");
  std::filesystem::remove(later.dir() + "/vorn-probe");
  age(first.dir());
  age(later.dir());
  try {
    run({"vorn-probe"});
    ADD_FAILURE() << "no StartFailure";
  } catch (const StartFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot start ['vorn-probe']: No such file or directory");
  }
}

TEST(ProcessRunner, RunsFromManyThreadsAtOnce) {
  // In a child process: the threads' memory arenas stay reserved after them
  // and would crowd the address-space limit of a later test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&good, t] {
        for (int i = 0; i < 25; ++i) {
          const std::string word = std::to_string(t) + "." + std::to_string(i);
          if (output_of({"printf", "%s", word}) == word && run({i % 2 ? "true" : "false"}).ok() == (i % 2 == 1))
            ++good;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ::_exit(good.load() == 200 && no_children() ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "a run failed or gave a wrong output";
}

long voluntary_switches() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Waiting for a program whose outputs are not read sleeps until it ends,
// instead of waking at intervals to ask: the waiting thread gives up the
// processor a handful of times, not once per interval.
TEST(ProcessRunner, WaitingForAProgramSleepsUntilItEnds) {
  for (Stream stream : {Stream::inherit, Stream::discard, Stream::capture}) {
    RunOptions o;
    o.out = stream;
    o.err = Stream::discard;
    const long before = voluntary_switches();
    RunResult r = run({"sh", "-c", "exec >&- 2>&-; sleep 0.5; exit 7"}, o);
    const long switches = voluntary_switches() - before;
    EXPECT_EQ(r.status, 7);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(no_children());
    EXPECT_LT(switches, 20) << "the wait woke " << switches << " times";
  }
}

TEST(ProcessRunner, TimeoutKillsAndReapsTheProgramHoweverItHangs) {
  EXPECT_EQ(RunOptions{}.timeout, 60s);  // every run has one unless the caller sets another
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Stream out, err;
  } cases[] = {
      {"outputs captured", {"sleep", "5"}, Stream::capture, Stream::capture},
      {"outputs closed, still running", {"sh", "-c", "exec >&- 2>&-; exec sleep 5"}, Stream::capture, Stream::capture},
      {"outputs inherited", {"sleep", "5"}, Stream::inherit, Stream::discard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.out = c.out;
    o.err = c.err;
    o.timeout = 200ms;
    // Left alone the program would end with status 0 after five seconds: a
    // SIGKILL shows that the run ended it at the time-out.
    RunResult r = run(c.argv, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(no_children());
    o.check = true;
    try {
      run(c.argv, o);
      ADD_FAILURE() << "no CommandFailed";
    } catch (const CommandFailed& e) {
      EXPECT_EQ(std::string(e.what()), "Command " + format_argv(c.argv) + " timed out");
    }
    EXPECT_TRUE(no_children());
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ProcessRunner, FailureWhileReadingOutputStillKillsAndReapsTheChild) {
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot be used with the address sanitizer";
  // In a child process with a small address space, capturing an endless
  // output runs out of memory while the pipes are drained.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit = {512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    int code = 2;
    try {
      RunOptions o;
      o.out = Stream::capture;
      run({"cat", "/dev/zero"}, o);
    } catch (const std::bad_alloc&) {
      code = no_children() ? 0 : 1;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: a child was left behind, 2: no failure, 3: another failure";
}

// However a run ends, the pipes of its outputs and the descriptor it waits
// on for the program's end are closed: this process holds what it held.
TEST(ProcessRunner, NoRunLeavesADescriptorOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(RunOptions&)> options;
  } cases[] = {
      {"both outputs read to their end", {"sh", "-c", "echo out; echo err >&2"}, [](RunOptions&) {}},
      {"a failure raised once the program ended", {"sh", "-c", "echo out; exit 4"},
       [](RunOptions& o) { o.check = true; }},
      {"the program not found, the pipes open", {"vorn-no-such-program-xyz"}, [](RunOptions&) {}},
      {"timed out while reading", {"sleep", "5"}, [](RunOptions& o) { o.timeout = 200ms; }},
      {"timed out in the wait, outputs closed", {"sh", "-c", "exec >&- 2>&-; exec sleep 5"},
       [](RunOptions& o) { o.timeout = 200ms; }},
      {"a failure while reading the output", {"sh", "-c", "echo out; exec sleep 5"},
       [](RunOptions& o) { o.out_pieces = [](std::string_view) { throw std::runtime_error("piece refused"); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = capture_both();
    c.options(o);
    const std::vector<std::string> before = test::open_descriptors();
    try {
      (void)run(c.argv, o);
    } catch (const std::runtime_error&) {
      // Every failure of the runner is one; the descriptors are what counts.
    }
    EXPECT_EQ(test::open_descriptors(), before);
    EXPECT_TRUE(no_children());
  }
}

TEST(ProcessRunner, ShellLineOnlyWhenAsked) {
  RunResult r = run_shell("echo a | tr a b", capture_both());
  EXPECT_EQ(r.out, "b\n");
}

}  // namespace
}  // namespace vorn
