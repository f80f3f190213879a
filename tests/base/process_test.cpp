#include "vorn/base/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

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

TEST(ProcessRunner, TimeoutEndsTheProgram) {
  RunOptions o = capture_both();
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  RunResult r = run({"sleep", "5"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  o.check = true;
  EXPECT_THROW(run({"sleep", "5"}, o), CommandFailed);
}

TEST(ProcessRunner, ShellLineOnlyWhenAsked) {
  RunResult r = run_shell("echo a | tr a b", capture_both());
  EXPECT_EQ(r.out, "b\n");
}

}  // namespace
}  // namespace vorn
