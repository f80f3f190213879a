// A program started in the background, for tests where a second process
// holds a lock, is killed mid-write or must be seen to wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class ChildProcess {
 public:
  // Starts argv[0] (found on PATH) with its standard input and output on
  // pipes to this process and its standard error inherited. Throws
  // std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Kills (SIGKILL) and reaps the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its standard output (without the line end), or nullopt
  // when it ends its output or nothing comes within `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // Closes its standard input (a helper that waits for end of input ends).
  void close_input();

  void kill(int signal);

  // Waits for it to end: its exit status, or 128 + signal.
  int wait();

  // Its exit status when it has ended within `wait`, else nullopt.
  std::optional<int> wait_for(std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace vorn::test
