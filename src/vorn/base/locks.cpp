#include "vorn/base/locks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vorn/base/descriptor.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/process.hpp"

namespace vorn {

struct PathLock::Entry {
  std::recursive_mutex mutex;
  std::string lock_file;
  int depth = 0;   // guarded by mutex
  Descriptor fd;   // guarded by mutex
};

namespace {

// All lock state of the process, in one place (the base is one shared
// library, so every module sees this same object).
struct LockState {
  std::mutex table_mutex;
  std::map<std::string, std::unique_ptr<PathLock::Entry>> table;
  // The change lock: which thread holds it and how often, and the
  // descriptor of its flock, all guarded by change_mutex.
  std::mutex change_mutex;
  std::condition_variable change_released;
  std::thread::id change_owner;
  int change_depth = 0;
  Descriptor change_fd;
  std::atomic<int> waiters{0};
};

LockState& state() {
  static LockState instance;
  return instance;
}

// Path locks and change locks held by the calling thread, for the
// lock-order check.
thread_local int t_path_locks = 0;
thread_local int t_change_locks = 0;

constexpr const char* kChangeLockName = "change.lock";

std::string normalise(const std::string& path) {
  std::string key = std::filesystem::absolute(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string hex64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return text;
}

std::string escaped_name(const std::string& key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : key) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kDigits[c >> 4];
      name += kDigits[c & 0xF];
    }
  }
  constexpr std::size_t kMaxName = 200;  // well under NAME_MAX with the suffix
  if (name.size() > kMaxName) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the whole form
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
    name = name.substr(0, kMaxName - 17) + "~" + hex64(hash);
  }
  return name + ".lock";
}

// Opens (creating as needed) one lock file in the lock directory; the
// descriptor is close-on-exec, so programs we start never inherit the lock.
// The directory must be ours: a directory of another user, one that others
// may write, or a link in its place would let them hold or swap our lock
// files, so it is refused, with no other directory tried.
Descriptor open_lock_file(const std::string& name) {
  const std::string dir = kLockDirectory;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(dir, errno);
  const Descriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) throw FileError(dir, errno);
  struct stat st;
  if (::fstat(directory.get(), &st) != 0) throw FileError(dir, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    throw FileError(dir, EPERM, "Lock directory is not owned by this user or is writable by others");
  Descriptor fd(::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw FileError(dir + "/" + name, errno);
  return fd;
}

// Opens one lock file and takes an exclusive flock on it, waiting as long
// as it takes.
Descriptor open_and_lock(const std::string& name) {
  Descriptor fd = open_lock_file(name);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw FileError(std::string(kLockDirectory) + "/" + name, errno);
  }
  return fd;
}

// Takes an exclusive flock on `fd`, a wait that a stop of the runs ends
// (RunStopped). Where no stop is armed it is a plain wait. Otherwise a
// thread of its own waits in the kernel on a second descriptor of the same
// open file, so the wait is the kernel's (listed in /proc/locks, first come
// first served as flock serves) while this thread waits for it or for the
// stop. A wait given up leaves that thread to take the lock and, its
// descriptor being the last, to let it go at once.
void flock_until_stopped(int fd, const std::string& file) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno != EWOULDBLOCK && errno != EINTR) throw FileError(file, errno);
  const int stop = run_stop_descriptor();
  if (stop < 0) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) throw FileError(file, errno);
    }
    return;
  }
  struct Waiter {
    Descriptor fd;
    Descriptor done;
    std::atomic<int> error{0};
  };
  auto waiter = std::make_shared<Waiter>();
  waiter->fd = Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (waiter->fd.get() < 0) throw FileError(file, errno);
  waiter->done = Descriptor(::eventfd(0, EFD_CLOEXEC));
  if (waiter->done.get() < 0) throw FileError(file, errno);
  std::thread([waiter] {
    int error = 0;
    while (::flock(waiter->fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    waiter->error.store(error);
    // The lock stays with the taker's descriptor, or goes with this one.
    waiter->fd.reset();
    const std::uint64_t one = 1;
    while (::write(waiter->done.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }).detach();
  pollfd fds[2] = {{waiter->done.get(), POLLIN, 0}, {stop, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw FileError(file, errno);
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) throw RunStopped::of_wait("the wait for " + file);
  }
  if (const int error = waiter->error.load()) throw FileError(file, error);
}

// Takes `mutex`, counted among the waiters while another thread holds it.
template <class Mutex>
std::unique_lock<Mutex> take(Mutex& mutex, std::atomic<int>& waiters) {
  std::unique_lock<Mutex> held(mutex, std::try_to_lock);
  if (!held) {
    ++waiters;
    held.lock();
    --waiters;
  }
  return held;
}

}  // namespace

std::string lock_file_for(const std::string& path) {
  return std::string(kLockDirectory) + "/" + escaped_name(normalise(path));
}

PathLock lock_path(const std::string& path) {
  const std::string key = normalise(path);
  LockState& s = state();
  PathLock::Entry* entry;
  {
    std::lock_guard<std::mutex> guard(s.table_mutex);
    auto& slot = s.table[key];
    if (!slot) {
      slot = std::make_unique<PathLock::Entry>();
      slot->lock_file = escaped_name(key);
    }
    entry = slot.get();
  }
  std::unique_lock<std::recursive_mutex> held = take(entry->mutex, s.waiters);
  if (entry->depth == 0) entry->fd = open_and_lock(entry->lock_file);
  ++entry->depth;
  ++t_path_locks;
  held.release();
  return PathLock(entry);
}

PathLock::PathLock(PathLock&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    unlock();
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

PathLock::~PathLock() { unlock(); }

void PathLock::unlock() {
  if (!entry_) return;
  if (--entry_->depth == 0) {
    entry_->fd.reset();  // releases the flock
  }
  --t_path_locks;
  entry_->mutex.unlock();
  entry_ = nullptr;
}

std::string change_lock_file() { return std::string(kLockDirectory) + "/" + kChangeLockName; }

ChangeLock lock_changes() {
#ifndef NDEBUG
  // Taking it again while this thread holds it already cannot wait.
  if (t_path_locks > 0 && t_change_locks == 0) {
    std::fputs("vorn: the change lock was taken while this thread holds a path lock\n", stderr);
    std::abort();
  }
#endif
  LockState& s = state();
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(s.change_mutex);
  if (s.change_depth > 0 && s.change_owner == me) {
    ++s.change_depth;
    ++t_change_locks;
    return ChangeLock(true);
  }
  if (s.change_depth > 0) {
    // Another thread of this process holds it. Where a stop is armed the
    // wait looks at it every few milliseconds: a stop comes from a signal
    // handler, which cannot wake a condition variable.
    ++s.waiters;
    while (s.change_depth > 0) {
      if (run_stop_descriptor() >= 0) {
        if (runs_stopped()) {
          --s.waiters;
          throw RunStopped::of_wait("the wait for " + change_lock_file());
        }
        s.change_released.wait_for(guard, std::chrono::milliseconds(20));
      } else {
        s.change_released.wait(guard);
      }
    }
    --s.waiters;
  }
  // The thread is the owner from here: others of the process wait above
  // while it waits for other processes.
  s.change_owner = me;
  s.change_depth = 1;
  guard.unlock();
  try {
    Descriptor fd = open_lock_file(kChangeLockName);
    flock_until_stopped(fd.get(), change_lock_file());
    guard.lock();
    s.change_fd = std::move(fd);
  } catch (...) {
    if (!guard.owns_lock()) guard.lock();
    s.change_depth = 0;
    s.change_owner = std::thread::id();
    s.change_released.notify_all();
    throw;
  }
  ++t_change_locks;
  return ChangeLock(true);
}

ChangeLock::ChangeLock(ChangeLock&& other) noexcept : held_(other.held_) { other.held_ = false; }

ChangeLock& ChangeLock::operator=(ChangeLock&& other) noexcept {
  if (this != &other) {
    unlock();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

ChangeLock::~ChangeLock() { unlock(); }

void ChangeLock::unlock() {
  if (!held_) return;
  LockState& s = state();
  std::lock_guard<std::mutex> guard(s.change_mutex);
  if (--s.change_depth == 0) {
    s.change_fd.reset();  // releases the flock
    s.change_owner = std::thread::id();
    s.change_released.notify_all();
  }
  --t_change_locks;
  held_ = false;
}

int lock_waiters() { return state().waiters.load(); }

const void* lock_table_identity() { return &state(); }

}  // namespace vorn
