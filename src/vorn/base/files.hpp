// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/base/locks.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

// Size caps for read_file: the engine and status files are small; documents,
// lists and rule files may be large, but not without bound.
inline constexpr std::size_t kSmallFileCap = std::size_t{1} << 20;    // 1 MiB
inline constexpr std::size_t kDocumentCap = std::size_t{64} << 20;    // 64 MiB

// True when anything (file, directory, link, even a dangling one) is at `path`.
bool exists(const std::string& path);

// The whole content of a regular file of at most `max_bytes` bytes (links are
// followed). A directory, a FIFO, a device or other non-regular file, a
// larger file, a missing or unreadable file raise FileError at once (never
// blocking on a FIFO): nothing of that kind is taken for an empty text.
std::string read_file(const std::string& path, std::size_t max_bytes = kDocumentCap);

// Replaces the file at `path` with `content`, under the path's lock:
// - when `path` is a symbolic link (or a chain of them), the file it leads
//   to is replaced and the link stays a link;
// - the text goes to a temporary file ".NAME.tmp-XXXXXX" beside the target,
//   which is written, given the old file's owner, group and permission bits
//   (0644 and the caller's owner for a new file), synced, and renamed over
//   the old one; then the directory is synced. No reader ever sees half a
//   file and a failed write leaves the old content;
// - temporaries of the same target left by a writer that was killed are
//   removed first (under the lock no live writer of the path has one).
// Raises FileError on failure (after the rename only when the directory
// cannot be synced: the new content is then in place but maybe not durable).
void replace_file(const std::string& path, const std::string& content);

// A new file "PREFIXxxxxxx" (six random characters) in `dir`, created
// exclusively with mode 0600 and close-on-exec, and removed when the object
// goes unless it was kept (renamed into place). Every temporary of the
// system is one: replace_file's beside its target, the staged rule files in
// the system's temporary directory.
class TemporaryFile {
 public:
  // Raises FileError naming the path pattern when the file cannot be made.
  TemporaryFile(const std::filesystem::path& dir, std::string_view prefix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor now; false (errno set) when close reports a failure.
  bool close();
  // Writes all of `text` and closes; FileError naming the file otherwise.
  void write_and_close(std::string_view text);
  // The file has become someone else's: it is not removed.
  void keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the temporaries with `prefix` in `dir` that killed processes left
// (only under the lock that every maker of such a file holds).
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix);

// A batch of replace_file calls in one directory lists it for stale
// temporaries once, when the batch begins, instead of at every write: while
// a StaleTemporarySweep of `dir` lives (in any thread of the process), a
// replacement of a file in `dir` removes the temporaries of its target that
// the listing found, under the target's lock as ever. A temporary that a
// writer killed after the listing left is removed by the next write of its
// target after the batch. Sweeps of one directory may nest.
class StaleTemporarySweep {
 public:
  explicit StaleTemporarySweep(const std::string& dir);
  ~StaleTemporarySweep();
  StaleTemporarySweep(const StaleTemporarySweep&) = delete;
  StaleTemporarySweep& operator=(const StaleTemporarySweep&) = delete;

 private:
  std::string dir_;
};

// Writes all of `data` to the descriptor, going on after short writes and
// interruptions; false (errno set) when the descriptor refuses it.
bool write_all(int fd, std::string_view data);

}  // namespace vorn

#pragma GCC visibility pop
