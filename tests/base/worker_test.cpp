// The stop event, the worker thread, the periodic worker and the escaping of
// outside text.
#include "vorn/base/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/timing.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/reporting.hpp"
#include "vorn/base/shown.hpp"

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

// A periodic worker whose passes are counted and whose pauses are recorded
// (once a replaced wait is in place) rather than waited out.
struct PeriodicWorkerTest : ::testing::Test {
  // The workers' own tests pin the failure's log line; here it is kept off
  // the test's output.
  PeriodicWorkerTest() {
    quiet.set_propagate(false);
    quiet.set_level(log::Level::critical);
  }
  log::Logger& quiet = log::Logger::get("vorn.test.periodic");
  StopEvent stop;
  std::atomic<int> passes{0};
  const PeriodicWorker::Pass counting = [this] {
    ++passes;
    return PeriodicWorker::Next::pause;
  };
  std::vector<std::chrono::milliseconds> pauses;
  void record_pauses(std::size_t stop_at) {
    stop.replace_wait([this, stop_at](std::chrono::milliseconds asked) {
      pauses.push_back(asked);
      if (pauses.size() == stop_at) stop.set();
    });
  }
};

TEST_F(PeriodicWorkerTest, APassAtOnceThenAPauseBeforeEachNextUntilStopped) {
  record_pauses(2);
  PeriodicWorker worker(stop, 3h, quiet, counting);
  worker.start_thread();
  worker.join();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3h, 3h}));
  // Stopped for good: a later start runs no pass.
  worker.start_thread();
  worker.join();
  EXPECT_EQ(passes.load(), 2);
}

TEST_F(PeriodicWorkerTest, APassThatSaysEndEndsTheThreadWithoutAPause) {
  record_pauses(2);
  PeriodicWorker worker(stop, 3h, quiet, [&] {
    return ++passes == 2 ? PeriodicWorker::Next::end : PeriodicWorker::Next::pause;
  });
  worker.start_thread();
  worker.join();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3h}));
  EXPECT_FALSE(stop.is_set());
  // Not stopped: a further start runs passes again.
  worker.start_thread();
  worker.join();
  EXPECT_EQ(passes.load(), 3);
}

TEST_F(PeriodicWorkerTest, AFailingPassIsFollowedByThePauseAndTheNextPass) {
  record_pauses(2);
  PeriodicWorker worker(stop, 1h, quiet, [&]() -> PeriodicWorker::Next {
    if (++passes == 1) throw std::runtime_error("boom");
    return PeriodicWorker::Next::pause;
  });
  worker.run();  // on this thread: a failure that escaped would fail the test
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1h, 1h}));
}

TEST_F(PeriodicWorkerTest, APassEndedByAStoppedRunEndsTheLoopAndIsNoFailure) {
  record_pauses(3);
  log::Logger& logger = log::Logger::get("vorn.test.periodic.stopped");
  PeriodicWorker worker(stop, 1h, logger, [&]() -> PeriodicWorker::Next {
    if (++passes == 1) throw std::runtime_error("boom");
    throw RunStopped({"ipset", "list"});
  });
  const std::string err = test::capture_stderr([&] { worker.run(); });
  // The failure is logged and paused after; the stopped pass ends the loop.
  EXPECT_EQ(err, "Error in processing loop: boom\n");
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1h}));
  // A worker that handles its own failures logs none for a stopped run.
  const std::string logged = test::capture_stderr([&] {
    try {
      throw RunStopped({"ipset", "list"});
    } catch (...) {
      EXPECT_EQ(describe(std::current_exception()), "Command ['ipset', 'list'] was stopped");
      log_pass_failure(logger);
    }
  });
  EXPECT_EQ(logged, "");
}

TEST_F(PeriodicWorkerTest, AStopDuringTheRealPauseEndsTheThreadAtOnce) {
  PeriodicWorker worker(stop, 24h, quiet, counting);
  worker.start_thread();
  ASSERT_TRUE(test::eventually([&] { return stop.waiters() == 1; }));
  const auto start = Clock::now();
  worker.stop();
  worker.join();
  EXPECT_LT(Clock::now() - start, test::bound(2s));
  EXPECT_EQ(passes.load(), 1);
}

TEST_F(PeriodicWorkerTest, DestroyingTheWorkerStopsAndJoinsItsThread) {
  {
    PeriodicWorker worker(stop, 24h, quiet, counting);
    worker.start_thread();
    ASSERT_TRUE(test::eventually([&] { return stop.waiters() == 1; }));
  }
  EXPECT_TRUE(stop.is_set());
  EXPECT_EQ(stop.waiters(), 0);
  EXPECT_EQ(passes.load(), 1);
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
