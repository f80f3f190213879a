#include "vorn/base/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "vorn/base/descriptor.hpp"
#include "vorn/base/errors.hpp"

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
  std::recursive_mutex filter_mutex;
  int filter_depth = 0;  // guarded by filter_mutex
  Descriptor filter_fd;  // guarded by filter_mutex
  std::atomic<int> waiters{0};
};

LockState& state() {
  static LockState instance;
  return instance;
}

// Path locks and filter locks held by the calling thread, for the
// lock-order check.
thread_local int t_path_locks = 0;
thread_local int t_filter_locks = 0;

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

// Opens (creating as needed) one lock file in the lock directory and takes
// an exclusive flock on it; the descriptor is close-on-exec, so programs we
// start never inherit the lock. The directory must be ours: a directory of
// another user, one that others may write, or a link in its place would let
// them hold or swap our lock files, so it is refused, with no other
// directory tried.
Descriptor open_and_lock(const std::string& name) {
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
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw FileError(dir + "/" + name, errno);
  }
  return fd;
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

FilterLock lock_filter() {
#ifndef NDEBUG
  // Taking it again while this thread holds it already cannot wait.
  if (t_path_locks > 0 && t_filter_locks == 0) {
    std::fputs("vorn: the filter lock was taken while this thread holds a path lock\n", stderr);
    std::abort();
  }
#endif
  LockState& s = state();
  std::unique_lock<std::recursive_mutex> held = take(s.filter_mutex, s.waiters);
  if (s.filter_depth == 0) s.filter_fd = open_and_lock("filter.lock");
  ++s.filter_depth;
  ++t_filter_locks;
  held.release();
  return FilterLock(true);
}

FilterLock::FilterLock(FilterLock&& other) noexcept : held_(other.held_) { other.held_ = false; }

FilterLock& FilterLock::operator=(FilterLock&& other) noexcept {
  if (this != &other) {
    unlock();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

FilterLock::~FilterLock() { unlock(); }

void FilterLock::unlock() {
  if (!held_) return;
  LockState& s = state();
  if (--s.filter_depth == 0) {
    s.filter_fd.reset();
  }
  --t_filter_locks;
  s.filter_mutex.unlock();
  held_ = false;
}

int lock_waiters() { return state().waiters.load(); }

const void* lock_table_identity() { return &state(); }

}  // namespace vorn
