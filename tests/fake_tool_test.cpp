/*
 * Tests the fake command-line tools that other tests put in front of the real ones. A test scripts
 * the answers of a program, runs it by its plain name so that PATH leads to the fake, and then
 * reads back the logged calls. The cases cover exact bytes and statuses, argument lists with
 * awkward characters, answers given in turn, calls made in parallel, and the return to the real
 * tools once the object is destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"

namespace vorn::test {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

TEST(FakeTools, AnswersWithExactlyTheScriptedBytesAndStatus) {
  struct Case {
    const char* what;
    std::string out, err;
    int status;
  };
  // The s suffix keeps the full length of strings with NUL bytes: "a\0b\0"s holds four bytes,
  // while a plain literal would end after the a.
  const Case cases[] = {
      {"silent success", "", "", 0},
      {"lines with newline", "Name: a\nName: b\n", "", 0},
      {"no final newline", "partial", "warning: no newline", 3},
      {"invalid UTF-8", "\xff\xfe\x80 ok \xc3(", "\xed\xa0\x80\xc0\xaf", 1},
      {"NUL bytes", "a\0b\0"s, "\0"s, 2},
      {"shell syntax is data", "$(touch /x) `id` $HOME '\"\\", "%s %d \\n", 0},
      {"highest status", "", "iptables: Bad rule (does a matching rule exist in that chain?).\n",
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.add("iptables", c.out, c.err, c.status);
    ProgramResult result = run_program({"iptables", "-S"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(FakeTools, ArgumentListsRoundTripExactlyAndInOrder) {
  FakeTools tools;
  tools.add("iptables");
  // The status 1 shows that a call is logged even when the fake answers with a failure.
  tools.add("ipset", "", "", 1);
  const Calls sent = {
      {"iptables", "-A", "INPUT", "-m", "comment", "--comment", "two words", "-j", "ACCEPT"},
      {"ipset"},
      {"iptables", ""},
      {"ipset", "it's", "\"quoted\"", "back\\slash", "$PATH", "*", "`id`", "%s", "-n"},
      {"iptables", "line one\nline two\n", "\n", " lead and trail ", "\t", "caf\xc3\xa9", "\xff"},
      {"iptables", "--", "-", "0"},
  };
  for (const auto& call : sent) run_program(call);

  // all_calls() mixes the programs in the order of the calls and keeps the program name first.
  // calls() picks one program and drops its name, so {"ipset"} becomes an empty list, while
  // {"iptables", ""} becomes a list with one empty argument.
  EXPECT_EQ(tools.all_calls(), sent);
  EXPECT_EQ(tools.calls("iptables"), (Calls{
      {"-A", "INPUT", "-m", "comment", "--comment", "two words", "-j", "ACCEPT"},
      {""},
      {"line one\nline two\n", "\n", " lead and trail ", "\t", "caf\xc3\xa9", "\xff"},
      {"--", "-", "0"},
  }));
  EXPECT_EQ(tools.calls("ipset"), (Calls{
      {},
      {"it's", "\"quoted\"", "back\\slash", "$PATH", "*", "`id`", "%s", "-n"},
  }));
  EXPECT_EQ(tools.calls("nginx"), Calls{});
}

TEST(FakeTools, SequenceAnswersInTurnThenRepeatsTheLast) {
  FakeTools tools;
  tools.add_sequence("ipset", {{"", "ipset v7.17: The set with the given name does not exist\n", 1},
                               {"created\n", "", 0},
                               {"last", "again", 4}});
  // Three answers serve five calls: calls 0 to 2 take them in turn, and calls 3 and 4 get the last
  // one again.
  const std::vector<Answer> expected = {
      {"", "ipset v7.17: The set with the given name does not exist\n", 1},
      {"created\n", "", 0},
      {"last", "again", 4},
      {"last", "again", 4},
      {"last", "again", 4},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    ProgramResult result = run_program({"ipset", "list", std::to_string(i)});
    EXPECT_EQ(result.out, expected[i].out);
    EXPECT_EQ(result.err, expected[i].err);
    EXPECT_EQ(result.status, expected[i].status);
  }
  EXPECT_EQ(tools.calls("ipset").size(), expected.size());

  // Installing the fake again starts its answers over.
  tools.add_sequence("ipset", {{"first", "", 0}, {"second", "", 0}});
  EXPECT_EQ(run_program({"ipset"}).out, "first");
  EXPECT_EQ(run_program({"ipset"}).out, "second");
}

TEST(FakeTools, ShadowsTheRealToolOnlyWhileItLives) {
  const std::string path_before = std::getenv("PATH");
  std::string dir;
  {
    // The inner block ends the life of the fakes, so the checks after it see what the destructor
    // has put back.
    FakeTools tools;
    dir = tools.dir();
    tools.add("iptables-save", "# fake\n");
    EXPECT_EQ(run_program({"iptables-save"}).out, "# fake\n");
    // Even a fake of a tool the fake scripts use themselves works.
    tools.add("cat", "not cat");
    EXPECT_EQ(run_program({"cat", "/dev/null"}).out, "not cat");
    EXPECT_EQ(tools.calls("iptables-save"), (Calls{{}}));
  }
  EXPECT_EQ(std::getenv("PATH"), path_before);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(run_program({"cat", "/dev/null"}).out, "");
}

TEST(FakeTools, LogsEveryCallOfParallelProcessesWhole) {
  FakeTools tools;
  tools.add("iptables");
  constexpr int kThreads = 8, kCallsEach = 25;
  // A long argument makes each log record large, so that records written at the same time would
  // show up as mixed or cut if they were not kept whole.
  const std::string long_arg(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &long_arg] {
      for (int i = 0; i < kCallsEach; ++i) {
        run_program({"iptables", std::to_string(t), std::to_string(i), long_arg});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const Calls calls = tools.calls("iptables");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  // Holds the call number expected next from each thread. Calls of different threads may
  // interleave freely, but 3/0, 5/0, 3/1 is fine where 3/1 before 3/0 is not.
  std::vector<int> next(kThreads, 0);
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 3u);
    EXPECT_EQ(call[2], long_arg);
    const int t = std::stoi(call[0]);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's calls appear in the order it made them.
    EXPECT_EQ(std::stoi(call[1]), next[t]++);
  }
}

TEST(FakeTools, RejectsNamesThatAreNotAPlainProgramName) {
  FakeTools tools;
  for (const char* name : {"", "..", "../iptables", "/usr/sbin/iptables", "ip tables", "a'b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(tools.add(name), std::runtime_error);
  }
  // An exit status has eight bits, so 255 is the highest that a script can return.
  EXPECT_THROW(tools.add("iptables", "", "", 256), std::runtime_error);
  // With no answers there would be no last one to repeat.
  EXPECT_THROW(tools.add_sequence("iptables", {}), std::runtime_error);
}

}  // namespace
}  // namespace vorn::test
