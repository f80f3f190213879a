#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/fenwold_rule_restore.hpp"
#include "vorn/filter/commands.hpp"

namespace vorn::controllers {

namespace {

constexpr std::string_view kPrefix = "vorn-restore-";
constexpr std::size_t kRandomLength = 6;  // what mkostemp puts for XXXXXX

std::filesystem::path temporary_directory() {
  std::error_code ignored;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
  return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

// Removes the files of rule lines that a process killed during its restore
// left in `dir`. Only a holder of the filter lock makes one, so while the
// lock is held none of them is anyone's any more.
void remove_stale_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(dir, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    if (name.size() == kPrefix.size() + kRandomLength && name.rfind(kPrefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

// A temporary file that is removed when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& dir) {
    path_ = (dir / (std::string(kPrefix) + "XXXXXX")).string();
    // mkostemp creates the file with O_EXCL and mode 0600.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throw FileError(path_, errno);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_and_close(const std::string& text) {
    bool ok = write_all(fd_, text);
    int error = errno;
    int status = ::close(fd_);
    if (status != 0 && ok) error = errno;
    fd_ = -1;
    if (!ok || status != 0) throw FileError(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::optional<Failure> restore_rule_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // The file is made only once the lock is held: a process killed while it
  // waits leaves nothing behind, and one killed later leaves a file that the
  // next restore removes.
  auto lock = lock_filter();
  const std::filesystem::path dir = temporary_directory();
  remove_stale_files(dir);
  TemporaryFile file(dir);
  file.write_and_close(text);
  const std::vector<std::string> argv = filter::restore_rules(file.path(), {.verbose = true}).argv();
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  return Failure(std::make_exception_ptr(CommandFailed(argv, result.status, result.signal, result.timed_out)));
}

}  // namespace vorn::controllers
