// Locks that hold across threads, across the modules of one process and
// across processes.
//
// Two locks remain, in this order:
//  1. The node's change lock (lock_changes): every operation that changes
//     the node's sets, filter, set-configuration documents, rule files, the
//     engine's lists or the nginx snippets holds it from its first read of
//     what it will change to its last step. It is always taken first, never
//     while the same thread holds a path lock, unless that thread holds the
//     change lock already (a debug build stops on a breach: it could
//     deadlock).
//  2. The lock of one path (lock_path), taken by replace_file alone around
//     its own temporary file, so that two writers of one file (the
//     fetcher's status file, written by a pass and by a command) never
//     sweep away each other's temporary. Nothing is taken inside it.
// A guard is released on the thread that took it.
#pragma once

#include <string>

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// Directory of the lock files, created as needed with mode 0700. It lies
// in /run, where only root may create it, never in a directory that every
// user may write (/run/lock): a directory that another user created there
// first, or one that others may write, is refused, and nothing runs.
inline constexpr const char* kLockDirectory = "/run/vorn";

// A held lock on one path, for a read-modify-write sequence: a process-wide
// mutex for the normalised path plus an flock on the lock file of that path
// under kLockDirectory. Re-entrant within a thread: a thread that holds the
// lock of a path may take it again (replace_file takes it itself). Movable;
// released when destroyed. Raises FileError when the lock file cannot be
// opened or locked.
class PathLock {
 public:
  PathLock() = default;
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  bool owns_lock() const { return entry_ != nullptr; }
  void unlock();

  struct Entry;

 private:
  friend PathLock lock_path(const std::string& path);
  explicit PathLock(Entry* entry) : entry_(entry) {}
  Entry* entry_ = nullptr;
};

// Blocks until the lock of `path` is held. Spellings of one path ("a/./b",
// "a//b", relative or absolute) share one lock.
PathLock lock_path(const std::string& path);

// The lock file that stands for `path`: its normalised absolute form with
// every byte other than letters, digits, '.', '-' and '_' written as %XX
// ('/' included, so the name never leaves kLockDirectory), and ".lock"
// appended; a name too long for the file system keeps its start and ends
// in a hash of the whole form.
std::string lock_file_for(const std::string& path);

// The node's change lock: a re-entrant lock within the process (a thread
// that holds it may take it again, so an operation that calls another takes
// it once) plus an flock on kLockDirectory/change.lock held while any thread
// of the process holds it. Movable; released when destroyed.
//
// A wait for it ends on a stop of the process's runs (stop_runs() in
// process.hpp) as a tool run does: lock_changes() then raises RunStopped
// without the lock. Raises FileError when the lock file cannot be opened or
// locked.
class ChangeLock {
 public:
  ChangeLock() = default;
  ChangeLock(ChangeLock&& other) noexcept;
  ChangeLock& operator=(ChangeLock&& other) noexcept;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  ~ChangeLock();

  bool owns_lock() const { return held_; }
  void unlock();

 private:
  friend ChangeLock lock_changes();
  explicit ChangeLock(bool held) : held_(held) {}
  bool held_ = false;
};

// Blocks until the change lock is held.
ChangeLock lock_changes();

// The lock file of the change lock.
std::string change_lock_file();

// How many threads of this process wait at this moment for a path or change
// lock that another of its threads holds (a wait for another process's flock
// is not counted: /proc/locks lists those): what a test watches to know
// that a taker really waits.
int lock_waiters();

// Address of this process's lock table: the same in every module that links
// the base library (tests show the modules share one table).
const void* lock_table_identity();

}  // namespace vorn

#pragma GCC visibility pop
