// Starting external programs: an argument vector found on PATH, never a shell
// unless the caller asks for one with run_shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/errors.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

enum class Stream { inherit, capture, discard };

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

struct RunOptions {
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // Throw CommandFailed when the program ends non-zero, is killed or times out.
  bool check = false;
  // Every run has a time-out: a program still running after it is killed
  // (SIGKILL), reaped and reported as timed out. Sixty seconds unless the
  // caller needs another.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Optional, with out == Stream::capture: each piece of standard output as
  // it arrives, in order, so a long output is read while the program still
  // writes it; RunResult::out then stays empty.
  std::function<void(std::string_view)> out_pieces = nullptr;
};

struct RunResult {
  int status = 0;        // exit status; 128 + signal when killed
  int signal = 0;        // terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;       // captured standard output bytes
  std::string err;       // captured standard error bytes
  bool ok() const { return status == 0 && signal == 0 && !timed_out; }
};

// Runs argv[0] with the arguments, waits for it (at most options.timeout)
// and returns its outcome. A name with a slash is started as it is; any
// other is looked up on PATH at each run, as execvp would (the first
// executable regular file wins). Throws StartFailure
// when it cannot be started. On every way out, a failure while reading its
// outputs included, the child has been reaped: killed first unless it had
// ended. The end of the child is awaited in poll (through a pidfd where the
// kernel has them), not by checking at intervals.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs one shell command line with "sh -c". Only for steps that are a shell
// line by nature (a redirection or a pipeline).
RunResult run_shell(const std::string& line, const RunOptions& options = {});

// Runs the program with its outputs inherited and its exit status checked.
void run_checked(const std::vector<std::string>& argv);

// Standard-output shorthand: captured output of a checked run.
std::string run_output(const std::vector<std::string>& argv);

// Ending every run of the process at once (run, run_shell and the
// shorthands above), for a host command that runs until a signal.
// arm_run_stop() comes first, before the runs that a stop must reach: from
// then on each program starts in a process group of its own. stop_runs()
// then ends each run in flight (its group is killed with SIGKILL and the
// program reaped) and makes it raise RunStopped, and every later run raises
// RunStopped without starting anything. Neither is ever undone. Until
// arm_run_stop() is called, runs are not touched by either.
void arm_run_stop();
// May be called from any thread, once or more; async-signal-safe.
void stop_runs();
bool runs_stopped();
// The descriptor that becomes readable, and stays so, once the runs are
// stopped; -1 before arm_run_stop(). What a wait that a stop must end
// polls beside its own (the change lock's).
int run_stop_descriptor();

// A run that stop_runs() ended, or kept from starting. It is no failure
// and no std::exception: it passes through every handler of failures, so a
// pass that meets it ends there, as a kill would have ended it, instead of
// going on past a step that did not run. Only the handlers of everything
// (catch (...)), which end a pass or its thread, see it.
class RunStopped {
 public:
  explicit RunStopped(const std::vector<std::string>& argv);
  // A wait that the stop ended, such as `what` "the wait for FILE".
  static RunStopped of_wait(const std::string& what);
  const char* what() const noexcept { return text_.c_str(); }

 private:
  RunStopped() = default;
  std::string text_;
};

}  // namespace vorn

#pragma GCC visibility pop
