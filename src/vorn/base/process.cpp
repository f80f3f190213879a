#include "vorn/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"

extern char** environ;

namespace vorn {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError("pipe", errno);
    read = fds[0];
    write = fds[1];
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // Children start with default signal dispositions and an empty mask,
    // whatever the host process has set for itself.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  void route(int target, Stream stream, Pipe& pipe) {
    if (stream == Stream::capture) {
      posix_spawn_file_actions_adddup2(&actions_, pipe.write, target);
    } else if (stream == Stream::discard) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

using Clock = std::chrono::steady_clock;

// A started child that is reaped however the run ends: unless wait() has
// collected it, the destructor kills it and waits for it to go.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int wstatus;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill() { ::kill(pid_, SIGKILL); }

  // Waits for the child; past the deadline it is killed (timed_out set) and
  // then waited for.
  int wait(Clock::time_point deadline, bool& timed_out) {
    int wstatus = 0;
    bool killed = false;
    while (true) {
      pid_t done = ::waitpid(pid_, &wstatus, killed ? 0 : WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return wstatus;
      }
      if (done < 0) {
        if (errno == EINTR) continue;
        throw FileError("waitpid", errno);
      }
      if (!killed && Clock::now() >= deadline) {
        timed_out = true;
        kill();
        killed = true;
        continue;
      }
      ::usleep(2000);
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads both pipes to their end, or until the deadline passes.
bool drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text, Clock::time_point deadline,
           const std::function<void(std::string_view)>& out_pieces) {
  char buffer[65536];
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[2];
    int count = 0;
    Pipe* pipes[2];
    std::string* texts[2];
    if (out.read >= 0) {
      fds[count] = {out.read, POLLIN, 0};
      pipes[count] = &out;
      texts[count++] = &out_text;
    }
    if (err.read >= 0) {
      fds[count] = {err.read, POLLIN, 0};
      pipes[count] = &err;
      texts[count++] = &err_text;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Rounded up, so that poll never returns just before the deadline.
    int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw FileError("poll", errno);
    }
    if (ready == 0) return false;
    for (int i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (out_pieces && pipes[i] == &out) {
          out_pieces(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else {
          texts[i]->append(buffer, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->close_read();
      }
    }
  }
  return true;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartFailure(argv, ENOENT);
  Pipe out, err;
  if (options.out == Stream::capture) out.open();
  if (options.err == Stream::capture) err.open();

  SpawnSetup setup;
  setup.route(STDOUT_FILENO, options.out, out);
  setup.route(STDERR_FILENO, options.err, err);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  flush_standard_streams();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) throw StartFailure(argv, rc);
  out.close_write();
  err.close_write();

  Child child(pid);
  const Clock::time_point deadline = Clock::now() + options.timeout;

  RunResult result;
  if (!drain(out, err, result.out, result.err, deadline, options.out_pieces)) {
    result.timed_out = true;
    child.kill();
  }
  int wstatus = child.wait(deadline, result.timed_out);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    result.status = 128 + result.signal;
  }
  if (options.check && !result.ok()) {
    throw CommandFailed(argv, result.status, result.signal, result.timed_out);
  }
  return result;
}

RunResult run_shell(const std::string& line, const RunOptions& options) {
  return run({"sh", "-c", line}, options);
}

void run_checked(const std::vector<std::string>& argv) {
  RunOptions options;
  options.check = true;
  run(argv, options);
}

std::string run_output(const std::vector<std::string>& argv) {
  RunOptions options;
  options.out = Stream::capture;
  options.check = true;
  return run(argv, options).out;
}

}  // namespace vorn
