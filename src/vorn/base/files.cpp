#include "vorn/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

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
  remove_stale_temporaries(dir, prefix);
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
