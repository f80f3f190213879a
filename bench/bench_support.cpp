#include "bench_support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "vorn/base/files.hpp"

namespace vorn::bench {

namespace fs = std::filesystem;

bool in_sandbox() {
  const char* flag = std::getenv("VORN_SANDBOX");
  const char* host_net = std::getenv("VORN_SANDBOX_HOST_NET");
  if (!flag || std::string(flag) != "1" || !host_net) return false;
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/net", ec).string() != host_net && !ec;
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  replace_file(path, text);
}

std::string address(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

RunOptions quiet() {
  RunOptions options;
  options.out = Stream::discard;
  options.err = Stream::discard;
  return options;
}

std::vector<int> sizes_from(int argc, char** argv, std::vector<int> defaults) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  return sizes.empty() ? defaults : sizes;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Stopwatch::Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(own_cpu_seconds()) {}

Times Stopwatch::elapsed() const {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), own_cpu_seconds() - cpu_};
}

Times time_lines(const std::vector<std::vector<std::string>>& lines, const RunOptions& options) {
  Stopwatch watch;
  for (const auto& line : lines) run(line, options);
  return watch.elapsed();
}

Silenced::Silenced(bool and_stderr) {
  std::fflush(stdout);
  if (and_stderr) std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  ::dup2(null, 1);
  if (and_stderr) {
    err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ::dup2(null, 2);
  }
  ::close(null);
}

Silenced::~Silenced() {
  std::fflush(stdout);
  ::dup2(out_, 1);
  ::close(out_);
  if (err_ >= 0) {
    std::fflush(stderr);
    ::dup2(err_, 2);
    ::close(err_);
  }
}

void print_row(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace vorn::bench
