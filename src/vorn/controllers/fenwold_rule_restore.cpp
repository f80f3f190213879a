#include <filesystem>
#include <string_view>

#include "vorn/base/files.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/fenwold_rule_restore.hpp"
#include "vorn/filter/commands.hpp"

namespace vorn::controllers {

namespace {

constexpr std::string_view kPrefix = "vorn-restore-";

std::filesystem::path temporary_directory() {
  std::error_code ignored;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
  return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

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
  auto lock = lock_changes();
  const std::filesystem::path dir = temporary_directory();
  // Files of rule lines left by a killed process: only a holder of the
  // change lock makes one, so while it is held none is anyone's any more.
  remove_stale_temporaries(dir, kPrefix);
  TemporaryFile file(dir, kPrefix);
  file.write_and_close(text);
  const std::vector<std::string> argv = filter::restore_rules(file.path(), {.verbose = true}).argv();
  RunResult result = run(argv);
  if (result.ok()) return std::nullopt;
  return Failure(std::make_exception_ptr(CommandFailed::of(argv, result)));
}

}  // namespace vorn::controllers
