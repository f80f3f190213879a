// Starting external programs: an argument vector found on PATH, never a shell
// unless the caller asks for one with run_shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// other is looked up on PATH as execvp would (the first executable regular
// file wins), once per name and PATH value: the lookup is kept while none of
// the directories searched before the hit has changed. Throws StartFailure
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

}  // namespace vorn

#pragma GCC visibility pop
