#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/rule_restore.hpp"

namespace vorn::controllers {

namespace {

// A temporary file that is removed when it goes out of scope.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty()) dir = "/tmp";
    path_ = (dir / "vorn-restore-XXXXXX").string();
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
  TemporaryFile file;
  file.write_and_close(text);
  auto lock = lock_filter();
  const std::vector<std::string> argv = {"iptables-restore", "--verbose", file.path()};
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  return Failure(std::make_exception_ptr(CommandFailed(argv, result.status, result.signal, result.timed_out)));
}

}  // namespace vorn::controllers
