// Helpers the benchmark programs share: the sandbox check, files and
// addresses for the fixtures, quiet tool runs, and timing a stretch by wall
// clock and by this process's own CPU time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vorn/base/process.hpp"

namespace vorn::bench {

// True only inside the test sandbox: the sandbox flag is set and this
// process's network namespace is not the machine's own.
bool in_sandbox();

// Writes `text` to `path` whole, creating the directories above it.
void write_file(const std::string& path, const std::string& text);

// A distinct IPv4 address for each i below 2^24: 10.(i/65536).(i/256).(i),
// every octet taken modulo 256.
std::string address(int i);

// Run options with standard output and error discarded.
RunOptions quiet();

// The sizes given on the command line (every argument read as a number), or
// `defaults` when none is given.
std::vector<int> sizes_from(int argc, char** argv, std::vector<int> defaults);

// CPU time (user and system) of this process alone, the tools it starts not
// counted: what the operation itself costs, however loaded the machine.
double own_cpu_seconds();

// Wall-clock and own CPU seconds of one measured stretch.
struct Times {
  double wall = 0, cpu = 0;
};

// Started when made; elapsed() gives the times since then.
class Stopwatch {
 public:
  Stopwatch();
  Times elapsed() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// Runs the command lines one after the other with `options` and gives the
// time they took.
Times time_lines(const std::vector<std::vector<std::string>>& lines, const RunOptions& options);

// While it lives, standard output (and standard error with `and_stderr`) go
// to /dev/null: the operations' own prints stay out of the figures.
class Silenced {
 public:
  explicit Silenced(bool and_stderr = false);
  ~Silenced();
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;

 private:
  int out_ = -1, err_ = -1;
};

// printf to standard output, flushed at once so a row shows as soon as it
// is measured.
[[gnu::format(printf, 1, 2)]] void print_row(const char* format, ...);

}  // namespace vorn::bench
