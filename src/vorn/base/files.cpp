#include "vorn/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vorn/base/descriptor.hpp"
#include "vorn/base/errors.hpp"

namespace vorn {

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomLength = 6;  // what mkostemp puts for XXXXXX

// The file a chain of symbolic links at `path` leads to (the path itself when
// it is no link, or when nothing is there).
std::string final_target(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path current(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error) throw FileError(path, error.value());
    current = next.is_absolute() ? next.lexically_normal() : (current.parent_path() / next).lexically_normal();
  }
  throw FileError(path, ELOOP);
}

void sync_directory(const std::string& dir, const std::string& path) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw FileError(path, errno);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::filesystem::path& dir, std::string_view prefix)
    : path_((dir / (std::string(prefix) + std::string(kTempRandomLength, 'X'))).string()) {
  // mkostemp creates the file with O_EXCL and mode 0600.
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) throw FileError(path_, errno);
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool TemporaryFile::close() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

void TemporaryFile::write_and_close(std::string_view text) {
  bool ok = write_all(fd_, text);
  int error = errno;
  bool closed = close();
  if (!closed && ok) error = errno;
  if (!ok || !closed) throw FileError(path_, error);
}

void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;  // the write that follows reports the real problem
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTempRandomLength && name.substr(0, prefix.size()) == prefix)
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

namespace {

// The temporaries found by the listing of each swept directory, by the
// prefix of their target, and how many sweeps of it live.
struct SweptDirectory {
  std::size_t sweeps = 0;
  std::unordered_map<std::string, std::vector<std::string>> temporaries;
};

std::mutex swept_mutex;
std::unordered_map<std::string, SweptDirectory>& swept_directories() {
  static std::unordered_map<std::string, SweptDirectory> directories;
  return directories;
}

// One spelling per directory ("a/./b", "a//b/" and relative forms alike).
std::string directory_key(const std::string& dir) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(dir.empty() ? "." : dir, error);
  if (error) return dir;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Every name in `dir` of the form PREFIX + six characters where PREFIX is
// ".NAME.tmp-"; false when the directory cannot be listed (a directory that
// does not exist holds none).
bool list_temporaries(const std::string& dir, SweptDirectory& swept) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return errno == ENOENT;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const std::size_t marker = kTempMarker.size() + kTempRandomLength;
    if (name.size() <= 1 + marker || name.front() != '.') continue;
    const std::size_t prefix_length = name.size() - kTempRandomLength;
    if (name.substr(prefix_length - kTempMarker.size(), kTempMarker.size()) != kTempMarker) continue;
    swept.temporaries[std::string(name.substr(0, prefix_length))].emplace_back(name);
  }
  ::closedir(listing);
  return true;
}

// For a replacement in `dir`: removes the listed temporaries with `prefix`
// and answers true when a sweep of `dir` lives; false when the caller must
// list the directory itself.
bool remove_swept_temporaries(const std::string& dir, const std::string& prefix) {
  std::lock_guard<std::mutex> guard(swept_mutex);
  auto& directories = swept_directories();
  if (directories.empty()) return false;
  auto swept = directories.find(directory_key(dir));
  if (swept == directories.end()) return false;
  auto found = swept->second.temporaries.find(prefix);
  if (found == swept->second.temporaries.end()) return true;
  for (const std::string& name : found->second) ::unlink((std::filesystem::path(dir) / name).c_str());
  swept->second.temporaries.erase(found);
  return true;
}

}  // namespace

StaleTemporarySweep::StaleTemporarySweep(const std::string& dir) : dir_(directory_key(dir)) {
  std::lock_guard<std::mutex> guard(swept_mutex);
  auto& directories = swept_directories();
  auto existing = directories.find(dir_);
  if (existing != directories.end()) {
    ++existing->second.sweeps;
    return;
  }
  SweptDirectory swept;
  // A directory that cannot be listed now is listed at each write instead.
  if (!list_temporaries(dir_, swept)) {
    dir_.clear();
    return;
  }
  swept.sweeps = 1;
  directories.emplace(dir_, std::move(swept));
}

StaleTemporarySweep::~StaleTemporarySweep() {
  if (dir_.empty()) return;
  std::lock_guard<std::mutex> guard(swept_mutex);
  auto& directories = swept_directories();
  auto swept = directories.find(dir_);
  if (swept != directories.end() && --swept->second.sweeps == 0) directories.erase(swept);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect
  // on reading a regular file, the only kind read.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw FileError(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw FileError(path, errno);
  if (S_ISDIR(st.st_mode)) throw FileError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw FileError(path, EINVAL, "Not a regular file");
  const std::string too_large = "File larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::size_t>(st.st_size) > max_bytes) throw FileError(path, EFBIG, too_large);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, errno);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) throw FileError(path, EFBIG, too_large);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void replace_file(const std::string& path, const std::string& content) {
  const std::string target = final_target(path);
  auto lock = lock_path(target);
  mode_t mode = 0644;
  bool keep_owner = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw FileError(path, EISDIR);
    mode = st.st_mode & 07777;
    keep_owner = true;
  }
  std::filesystem::path target_path(target);
  const std::string dir = target_path.parent_path().empty() ? "." : target_path.parent_path().string();
  const std::string name = target_path.filename().string();
  const std::string prefix = "." + name + std::string(kTempMarker);
  if (!remove_swept_temporaries(dir, prefix)) remove_stale_temporaries(dir, prefix);
  // Failures name the file being replaced, not its temporary.
  std::optional<TemporaryFile> temp;
  try {
    temp.emplace(dir, prefix);
  } catch (const FileError& e) {
    throw FileError(path, e.error_number());
  }
  const int fd = temp->fd();
  if (!write_all(fd, content)) throw FileError(path, errno);
  // Owner first: a change of owner clears the set-id bits that fchmod sets.
  if (keep_owner && ::fchown(fd, st.st_uid, st.st_gid) != 0) throw FileError(path, errno);
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw FileError(path, errno);
  if (!temp->close()) throw FileError(path, errno);
  if (::rename(temp->path().c_str(), target.c_str()) != 0) throw FileError(path, errno);
  temp->keep();
  sync_directory(dir, path);
}

}  // namespace vorn
