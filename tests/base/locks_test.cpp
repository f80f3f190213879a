#include "vorn/base/locks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "support/child_process.hpp"
#include "support/proc_locks.hpp"
#include "support/sandbox_fixture.hpp"
#include "support/timing.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

TEST(LockFiles, EverySpellingOfAPathHasOneLockFileInsideTheLockDirectory) {
  const std::string dir = std::string(kLockDirectory) + "/";
  EXPECT_EQ(lock_file_for("/etc/vorn-net-firewall/ipset.json"), dir + "%2Fetc%2Fvorn-net-firewall%2Fipset.json.lock");
  EXPECT_EQ(lock_file_for("/etc//vorn-net-firewall/./x/../ipset.json"),
            lock_file_for("/etc/vorn-net-firewall/ipset.json"));
  EXPECT_EQ(lock_file_for("/etc/vorn-net-firewall/"), lock_file_for("/etc/vorn-net-firewall"));
  // Changes the directory of the whole test process and does not set it back; the relative path
  // below must resolve against it.
  std::filesystem::current_path("/etc");
  EXPECT_EQ(lock_file_for("vorn-net-firewall/ipset.json"), lock_file_for("/etc/vorn-net-firewall/ipset.json"));
  EXPECT_NE(lock_file_for("/a b"), lock_file_for("/a_b"));
  // Whatever the path holds, the name stays one plain entry of the directory.
  const std::string long_path = "/" + std::string(600, 'a');
  // File names on Linux are limited to 255 bytes, so the path of 601 characters cannot be kept
  // whole in the name. The second long path differs from it by the final b alone, so merely
  // cutting both at the limit would give two paths one lock.
  for (const std::string& path : {std::string("../../../etc/passwd"), std::string("/x/\n/..%2F"), long_path,
                                  long_path + "b"}) {
    const std::string file = lock_file_for(path);
    ASSERT_EQ(file.rfind(dir, 0), 0u) << file;
    const std::string name = file.substr(dir.size());
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_LT(name.size(), 256u);
    EXPECT_NE(name.substr(0, 2), "..");
  }
  EXPECT_NE(lock_file_for(long_path), lock_file_for(long_path + "b"));
}

TEST(LockDirectory, IsMadeOnlyForUsInRunWithModeSevenHundred) {
  namespace fs = std::filesystem;
  test::require_sandbox();
  fs::remove_all(kLockDirectory);
  { auto lock = lock_changes(); }
  struct stat st;
  ASSERT_EQ(::lstat(kLockDirectory, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::path(kLockDirectory).parent_path(), "/run");
  EXPECT_TRUE(fs::exists(std::string(kLockDirectory) + "/change.lock"));
}

TEST(LockDirectory, OneThatIsNotOnlyOursIsRefusedAndNoOtherIsTried) {
  // Another user may write /run/lock; what they put where our lock
  // directory goes must stop every lock, never be used or worked around.
  namespace fs = std::filesystem;
  test::require_sandbox();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  const std::string dir = kLockDirectory;
  const std::string not_ours = "lock_helper: Lock directory is not owned by this user or is writable by others: '" +
                               dir + "'\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"another user's", [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }, not_ours},
      {"writable by everyone", [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
       }, not_ours},
      {"writable by its group", [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
       }, not_ours},
      {"a link to a good directory", [&] {
         fs::create_directory("/run/vorn-elsewhere");
         fs::permissions("/run/vorn-elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink("/run/vorn-elsewhere", dir);
       }, "lock_helper: Not a directory: '" + dir + "'\n"},
      {"a file", [&] { test::write_text(dir, ""); }, "lock_helper: Not a directory: '" + dir + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all("/run/vorn-elsewhere");
    c.make();
    for (const char* kind : {"change", "path"}) {
      std::vector<std::string> argv = {LOCK_HELPER_PATH, kind};
      if (kind == std::string("path")) argv.push_back("/etc/vorn-net-firewall/ipset.json");
      const test::ProgramResult r = test::run_program(argv);
      EXPECT_EQ(r.status, 1) << kind;
      EXPECT_EQ(r.out, "") << kind;
      EXPECT_EQ(r.err, c.err) << kind;
    }
    // Nothing was made in the refused directory or in the one behind it.
    for (const std::string& made : {dir, std::string("/run/vorn-elsewhere")}) {
      if (fs::is_directory(made)) {
        EXPECT_TRUE(fs::is_empty(made)) << made;
      }
    }
    EXPECT_FALSE(fs::exists("/run/lock/vorn"));
  }
  fs::remove_all(dir);
  fs::remove_all("/run/vorn-elsewhere");
  // Once the way is clear, locks work again.
  auto lock = lock_changes();
  EXPECT_TRUE(lock.owns_lock());
}

// True when the taker on another thread returned within `wait`.
bool finishes_within(std::future<void>& done, std::chrono::milliseconds wait) {
  return done.wait_for(wait) == std::future_status::ready;
}

// True once one thread of this process waits for a lock another holds.
bool one_thread_waits() {
  return test::eventually([] { return lock_waiters() == 1; });
}

TEST(PathLocks, ReentrantInOneThreadExclusiveBetweenThreads) {
  auto outer = lock_path("/etc/vorn-test-a");
  auto inner = lock_path("/etc/./vorn-test-a");  // the same thread takes it again at once
  // A future from std::async waits for its thread when destroyed, and this one is destroyed before
  // the guards above. An early return while they hold the lock would hang, so the checks until the
  // release are EXPECT, not ASSERT.
  std::future<void> other = std::async(std::launch::async, [] { auto l = lock_path("/etc/vorn-test-a"); });
  EXPECT_TRUE(one_thread_waits());
  inner.unlock();
  // Still held by the outer guard: a release too many would let it through
  // in this time.
  EXPECT_FALSE(finishes_within(other, 100ms));
  EXPECT_EQ(lock_waiters(), 1);
  // A move hands the hold over without releasing it: the waiter must stay blocked, and the emptied
  // guard must report that it owns nothing.
  PathLock moved = std::move(outer);
  EXPECT_FALSE(outer.owns_lock());
  EXPECT_FALSE(finishes_within(other, 100ms));
  EXPECT_EQ(lock_waiters(), 1);
  moved.unlock();
  EXPECT_TRUE(finishes_within(other, 5s));
}

TEST(ChangeLock, ReentrantInOneThreadExclusiveBetweenThreads) {
  auto outer = lock_changes();
  { auto inner = lock_changes(); }
  std::future<void> other = std::async(std::launch::async, [] { auto l = lock_changes(); });
  EXPECT_TRUE(one_thread_waits());
  EXPECT_FALSE(finishes_within(other, 0ms));
  outer.unlock();
  EXPECT_TRUE(finishes_within(other, 5s));
}

TEST(LockOrder, ChangeThenPathThenChangeAgainIsAllowed) {
  auto change = lock_changes();
  auto path = lock_path("/etc/vorn-test-order");
  auto again = lock_changes();  // held already: cannot wait
  EXPECT_TRUE(again.owns_lock());
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, ChangeLockTakenAfterAPathLockStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto path = lock_path("/etc/vorn-test-order");
        auto filter = lock_changes();
      },
      "the change lock was taken while this thread holds a path lock");
}
#endif

// One kind of lock as both sides use it: helper is the command line that holds it in another
// process, take acquires and drops it in this one, and lock_file is where the two meet.
struct CrossProcessCase {
  const char* name;
  std::vector<std::string> helper;
  std::function<void()> take;
  std::string lock_file;
};

std::vector<CrossProcessCase> cross_process_cases() {
  return {{"path", {LOCK_HELPER_PATH, "path", "/etc/vorn-net-firewall/ipset.json"},
           [] { auto l = lock_path("/etc/vorn-net-firewall/../vorn-net-firewall/ipset.json"); },
           lock_file_for("/etc/vorn-net-firewall/ipset.json")},
          {"change", {LOCK_HELPER_PATH, "change"}, [] { auto l = lock_changes(); },
           std::string(kLockDirectory) + "/change.lock"}};
}

// True once process `pid` waits at the flock of `c`.
bool waits_at_the_flock(const CrossProcessCase& c, pid_t pid = ::getpid()) {
  return test::eventually([&] { return test::blocked_flocks(c.lock_file, pid) == 1; });
}

TEST(CrossProcess, AnotherProcessHoldingTheLockMakesThisOneWait) {
  for (const auto& c : cross_process_cases()) {
    SCOPED_TRACE(c.name);
    ChildProcess holder(c.helper);
    // Waiting for this line settles who is first; without it the thread below could win the lock
    // and nothing would block.
    ASSERT_EQ(holder.read_line(), "locked");
    std::future<void> mine = std::async(std::launch::async, c.take);
    EXPECT_TRUE(waits_at_the_flock(c));
    EXPECT_FALSE(finishes_within(mine, 0ms));
    holder.close_input();
    EXPECT_TRUE(finishes_within(mine, 5s));
    EXPECT_EQ(holder.wait(), 0);
  }
}

TEST(CrossProcess, ThisProcessHoldingTheLockMakesAnotherWait) {
  for (const auto& c : cross_process_cases()) {
    SCOPED_TRACE(c.name);
    PathLock path_lock;
    ChangeLock filter_lock;
    if (c.name == std::string("path")) {
      path_lock = lock_path("/etc/vorn-net-firewall/ipset.json");
    } else {
      filter_lock = lock_changes();
    }
    ChildProcess waiter(c.helper);
    EXPECT_TRUE(waits_at_the_flock(c, waiter.pid()));
    EXPECT_EQ(waiter.read_line(0ms), std::nullopt);
    path_lock.unlock();
    filter_lock.unlock();
    EXPECT_EQ(waiter.read_line(), "locked");
    waiter.close_input();
    EXPECT_EQ(waiter.wait(), 0);
  }
}

TEST(CrossProcess, AKilledHolderReleasesTheLock) {
  for (const auto& c : cross_process_cases()) {
    SCOPED_TRACE(c.name);
    ChildProcess holder(c.helper);
    ASSERT_EQ(holder.read_line(), "locked");
    std::future<void> mine = std::async(std::launch::async, c.take);
    EXPECT_TRUE(waits_at_the_flock(c));
    EXPECT_FALSE(finishes_within(mine, 0ms));
    // SIGKILL lets no destructor run, so the release comes from the kernel, which drops a flock
    // when its last descriptor closes. The expected status is 128 + 9 = 137.
    holder.kill(SIGKILL);
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    EXPECT_TRUE(finishes_within(mine, 5s));
  }
}

// Threads of a process that has armed the stop of its runs wait for the
// change lock that this process holds: one at the flock, the others for it
// within their process. A stop ends every wait without the lock, and the
// wait given up takes nothing from the next taker.
TEST(CrossProcess, AStopEndsEveryWaitForTheChangeLockAndLeavesItFree) {
  const std::string file = change_lock_file();
  auto held = lock_changes();
  ChildProcess waiter({LOCK_HELPER_PATH, "stoppable", "3"});
  ASSERT_TRUE(test::eventually([&] { return test::blocked_flocks(file, waiter.pid()) == 1; }));
  EXPECT_EQ(waiter.read_line(0ms), std::nullopt);
  waiter.kill(SIGTERM);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waiter.read_line(), "stopped");
  held.unlock();
  // The waiter still lives; what waited in the kernel for it lets go.
  ChildProcess taker({LOCK_HELPER_PATH, "change"});
  EXPECT_EQ(taker.read_line(), "locked");
  taker.close_input();
  EXPECT_EQ(taker.wait(), 0);
  waiter.close_input();
  EXPECT_EQ(waiter.wait(), 0);
}

TEST(CrossProcess, ProgramsWeStartDoNotInheritTheLock) {
  // A flock belongs to the open file description, so a child that inherited the descriptor could
  // keep the lock alive after this process closed its own. The sleeper outlives the release to
  // show that it did not.
  auto lock = lock_path("/etc/vorn-test-inherit");
  // A long-lived child started while the lock is held must not keep it.
  ChildProcess sleeper({"sleep", "30"});
  lock.unlock();
  ChildProcess taker({LOCK_HELPER_PATH, "path", "/etc/vorn-test-inherit"});
  EXPECT_EQ(taker.read_line(), "locked");
}

}  // namespace
}  // namespace vorn
