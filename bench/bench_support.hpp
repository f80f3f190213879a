// Helpers the benchmark programs share: the sandbox check, files and
// addresses for the fixtures, quiet tool runs, timing a stretch by wall
// clock and by this process's own CPU time, and the bare floor that an
// operation is measured against.
//
// The floor of an operation is the same command lines run bare: each
// program started with posix_spawn of its absolute path (looked up once,
// before the timing) and waited for with a blocking waitpid, its standard
// output or error read through a pipe where the operation read them. None of
// our own process runner is in it, so the runner's cost shows on the
// operation's side. The command lines are recorded from the operation
// itself (Recorder), so the floor runs exactly what the operation runs.
#pragma once

#include <chrono>
#include <functional>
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

// One command line of an operation and what it did with the program's
// outputs: read through a pipe (true) or not (left to a terminal, a file or
// /dev/null; the floor sends them to /dev/null).
struct Line {
  std::vector<std::string> argv;
  bool out_read = false;
  bool err_read = false;
};

// The absolute path of a program name as found on PATH now (a name with a
// slash as it is). Exits the benchmark when it is not found.
std::string absolute_program(const std::string& name);

// Runs one command line bare: posix_spawn of `program` (an absolute path),
// the outputs read to their end where `line` says so, a blocking waitpid.
// Gives the exit status (128 + signal when killed).
int bare_run(const std::string& program, const Line& line);

// Spawns `program` with standard output and error on /dev/null and waits
// for it: its wall time, and as cpu the processor time of the program's own
// main thread (its children not counted), read before it is reaped.
Times bare_child(const std::string& program, const std::vector<std::string>& argv);

// The command lines, each found on PATH once before the clock starts, run
// one after the other bare: the floor. cpu is this process's own.
Times floor_of(const std::vector<Line>& lines);

// Records the command lines that an operation runs: wrappers on PATH for
// the node's tools log each call (and whether its outputs went to a pipe)
// and hand on to the real program. A file that a call names in the
// temporary directory (a restore file removed after the run) is copied, and
// the copy named in the recorded line, so the floor can run it again.
class Recorder {
 public:
  Recorder();
  // Runs `operation` with the wrappers first on PATH; the lines it ran
  // (written to standard error as well when VORN_BENCH_SHOW_LINES is set).
  std::vector<Line> record(const std::function<void()>& operation);

 private:
  std::string dir_, log_, keep_;
};

// Speed devices switched off, one at a time, beside the operation with all
// of them on and its floor, in the same run. The devices are named in
// VORN_BENCH_DEVICES (comma-separated); while a run with one off is made, it
// is named in VORN_BENCH_OFF, which the library reads (and a vorn-host
// started then inherits). A name that the library does not know ("none")
// shows how far two runs of the same code part.
std::vector<std::string> devices_to_switch_off();

// One figure over the repetitions: their median, and the lowest and highest
// of them, so that a difference between two figures can be read against how
// far the runs of each part.
struct Spread {
  double median = 0, low = 0, high = 0;
  // Every value multiplied by `factor` (positive, so the order holds).
  Spread scaled(double factor) const;
  // A ratio as the change it stands for, in percent: (value - 1) * 100.
  Spread as_change() const;
};

// The spread of `values` (all zero when there are none).
Spread spread_of(std::vector<double> values);

// "MEDIAN [LOW..HIGH]", each with `precision` decimals and, with `sign`, a
// sign before each.
std::string shown(const Spread& s, int precision, bool sign = false);

// Wall-clock and own CPU seconds of one side over its runs.
struct TimesSpread {
  Spread wall, cpu;
};

// One operation with one device off: its times, and its runs' ratios to the
// floor of their round (wall) and to the run with every device on made
// beside each (wall and own CPU).
struct DeviceFigures {
  std::string off;
  TimesSpread times;
  Spread to_floor, to_all_on, cpu_to_all_on;
};

// Both sides of a paired comparison: each side's times and the pairs'
// wall-time ratios; with devices to switch off, the figures of each.
struct Comparison {
  TimesSpread operation, floor;
  Spread ratio;
  int pairs = 0;
  std::vector<DeviceFigures> devices;
};

// Runs `pairs` pairs of one timed operation and one timed floor, the order
// swapped every pair (each side sets up its own state, untimed, before its
// clock starts), and gives the spread of each figure. With devices to switch
// off, each pair is a round instead: the floor, then for each device a run
// with it off beside a run with every device on, which of the two first
// alternating; the operation's figures are those of every run with every
// device on.
Comparison compare_paired(int pairs, const std::function<Times()>& operation, const std::function<Times()>& floor);

// Prints one indented row for each device of `c` switched off.
void print_devices(const Comparison& c);

// Runs the command lines one after the other with `options` through our
// own runner and gives the time they took.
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

// The value of the environment variable, or `fallback`.
std::string env_or(const char* name, const std::string& fallback);

// The number of pairs to measure: VORN_BENCH_PAIRS when set, else `fallback`.
int pairs_or(int fallback);

}  // namespace vorn::bench
