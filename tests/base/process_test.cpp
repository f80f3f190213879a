#include "vorn/base/process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "vorn/base/errors.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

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

// True when this process has no child left, running or unreaped.
bool no_children() {
  int wstatus;
  return ::waitpid(-1, &wstatus, WNOHANG) < 0 && errno == ECHILD;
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
    auto start = std::chrono::steady_clock::now();
    RunResult r = run(c.argv, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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

TEST(ProcessRunner, ShellLineOnlyWhenAsked) {
  RunResult r = run_shell("echo a | tr a b", capture_both());
  EXPECT_EQ(r.out, "b\n");
}

}  // namespace
}  // namespace vorn
