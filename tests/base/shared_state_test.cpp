// Two deliverables loaded on their own, with local symbols, as the host
// loads its modules: they must still share the process-wide state of the
// base library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "support/timing.hpp"
#include "vorn/base/locks.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class Module {
 public:
  explicit Module(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() {
    if (handle_) ::dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  template <class F>
  F* symbol(const char* name) const {
    return reinterpret_cast<F*>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

using IdentityFn = const void*();
using LockPathFn = PathLock(const std::string&);
constexpr const char* kIdentity = "_ZN4vorn19lock_table_identityEv";
constexpr const char* kLockPath = "_ZN4vorn9lock_pathERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";

TEST(SharedBase, ModulesLoadedWithLocalSymbolsShareOneLockTable) {
  Module brambel(BRAMBEL_PATH);
  Module fenwold(FENWOLD_PATH);
  ASSERT_TRUE(brambel.loaded()) << ::dlerror();
  ASSERT_TRUE(fenwold.loaded()) << ::dlerror();
  auto* identity_a = brambel.symbol<IdentityFn>(kIdentity);
  auto* identity_b = fenwold.symbol<IdentityFn>(kIdentity);
  auto* lock_a = brambel.symbol<LockPathFn>(kLockPath);
  auto* lock_b = fenwold.symbol<LockPathFn>(kLockPath);
  ASSERT_TRUE(identity_a && identity_b && lock_a && lock_b);
  EXPECT_EQ(identity_a(), identity_b());
  EXPECT_EQ(identity_a(), lock_table_identity());

  // A lock taken through one module is the lock the other one takes: the
  // same thread takes it again at once (re-entrant), another thread waits.
  const std::string path = "/etc/vorn-net-firewall/ipset.json";
  PathLock held = lock_a(path);
  auto reentered = std::make_shared<std::promise<void>>();
  std::future<void> reentered_done = reentered->get_future();
  std::thread([lock_b, path, reentered] {
    // Takes the lock through one module, then through the other: with a
    // table of its own in each module the second would wait for ever.
    PathLock first = lock_b(path);
    reentered->set_value();
  }).detach();
  // Held by this thread: the other waits for it in the one table.
  EXPECT_TRUE(test::eventually([] { return lock_waiters() == 1; }));
  EXPECT_EQ(reentered_done.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(reentered_done.wait_for(5s), std::future_status::ready);
  held = lock_a(path);
  {
    PathLock again = lock_b(path);  // the same thread: at once
    EXPECT_TRUE(again.owns_lock());
  }
  std::future<void> other_thread = std::async(std::launch::async, [&] { PathLock l = lock_b(path); });
  EXPECT_TRUE(test::eventually([] { return lock_waiters() == 1; }));
  EXPECT_EQ(other_thread.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  EXPECT_EQ(other_thread.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vorn
