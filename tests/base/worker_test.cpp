// The stop event, the worker thread and the escaping of outside text.
#include "vorn/base/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopEventTest, WaitEndsByTimeOrAtOnceWhenSet) {
  StopEvent event;
  auto start = Clock::now();
  EXPECT_FALSE(event.wait(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  // A day's wait ends as soon as another thread sets the event.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    event.set();
  });
  start = Clock::now();
  EXPECT_TRUE(event.wait(std::chrono::hours(24)));
  EXPECT_LT(Clock::now() - start, 5s);
  setter.join();
  // It stays set.
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait(std::chrono::hours(24)));
}

TEST(StopEventTest, ReplacedWaitGetsTheAskedTimeAndMaySet) {
  StopEvent event;
  std::vector<std::chrono::milliseconds> asked;
  event.replace_wait([&](std::chrono::milliseconds d) {
    asked.push_back(d);
    if (asked.size() == 2) event.set();
  });
  EXPECT_FALSE(event.wait(std::chrono::seconds(30)));
  EXPECT_TRUE(event.wait(std::chrono::seconds(86400)));
  EXPECT_TRUE(event.wait(std::chrono::seconds(10800)));  // set: not handed on
  EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{30s, 86400s}));
}

TEST(WorkerThreadTest, StartsNoSecondThreadWhileOneRuns) {
  StopEvent stop;
  std::atomic<int> bodies{0};
  WorkerThread thread;
  auto body = [&] {
    ++bodies;
    stop.wait(std::chrono::hours(1));
  };
  EXPECT_TRUE(thread.start(body));
  EXPECT_FALSE(thread.start(body));
  EXPECT_TRUE(thread.running());
  stop.set();
  thread.join();
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(bodies.load(), 1);
  // Once it ended, a start runs the body again.
  EXPECT_TRUE(thread.start(body));
  thread.join();
  EXPECT_EQ(bodies.load(), 2);
}

TEST(WorkerThreadTest, AFailingBodyEndsOnlyItsThread) {
  WorkerThread thread;
  ASSERT_TRUE(thread.start([] { throw std::runtime_error("boom"); }));
  thread.join();
  EXPECT_FALSE(thread.running());
  ASSERT_TRUE(thread.start([] { throw 42; }));
  thread.join();
  EXPECT_FALSE(thread.running());
}

TEST(PrintableTest, EscapesControlCharactersAndBackslash) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"edge-1 10.0.0.1", "edge-1 10.0.0.1"},
      {"a\nERROR:root:forged", "a\\nERROR:root:forged"},
      {"\r\t\x1b[31m", "\\r\\t\\x1b[31m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"ação", "ação"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn
