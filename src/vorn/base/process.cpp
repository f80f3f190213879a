#include "vorn/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "vorn/base/console.hpp"
#include "vorn/base/descriptor.hpp"
#include "vorn/base/errors.hpp"

extern char** environ;

namespace vorn {

namespace {

// A pipe whose ends close however the run ends; an end that is closed (or
// was never opened) holds -1.
struct Pipe {
  Descriptor read;
  Descriptor write;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError("pipe", errno);
    read = Descriptor(fds[0]);
    write = Descriptor(fds[1]);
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
      posix_spawn_file_actions_adddup2(&actions_, pipe.write.get(), target);
    } else if (stream == Stream::discard) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    }
  }
  // The child leads a process group of its own, which a stop kills whole.
  void own_group() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The stop of every run of the process: an eventfd that becomes readable,
// and stays so, once the runs are stopped; -1 until arm_run_stop().
std::atomic<int> stop_fd{-1};
std::atomic<bool> stopped{false};

// The descriptor a run polls for the stop, or -1 when none is armed.
int run_stop_fd() { return stop_fd.load(); }

bool readable(const pollfd& fd) { return fd.revents & (POLLIN | POLLHUP | POLLERR); }

using Clock = std::chrono::steady_clock;

// Milliseconds from now to the deadline for poll, rounded up so that poll
// never returns just before it; 0 once it has passed.
int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// A descriptor that becomes readable when the process ends, or none (-1)
// where the kernel has none (before Linux 5.3, or a filter that refuses the
// call).
Descriptor open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Descriptor(static_cast<int>(fd));  // close-on-exec by the kernel
#else
  (void)pid;
#endif
  return Descriptor();
}

// A started child that is reaped however the run ends: unless wait() has
// collected it, the destructor kills it and waits for it to go.
class Child {
 public:
  // `group`: the child leads a process group of its own.
  Child(pid_t pid, bool group) : pid_(pid), pidfd_(open_pidfd(pid)), group_(group) {}
  ~Child() {
    if (!reaped_) {
      kill();
      int wstatus;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The pidfd to poll for the child's end; -1 without one or once reaped.
  int end_fd() const { return reaped_ ? -1 : pidfd_.get(); }
  bool reaped() const { return reaped_; }

  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // Reaps the child if it has ended; true when it is reaped.
  bool try_reap() {
    if (reaped_) return true;
    while (true) {
      pid_t done = ::waitpid(pid_, &wstatus_, WNOHANG);
      if (done == pid_) return reaped_ = true;
      if (done == 0) return false;
      if (errno != EINTR) throw FileError("waitpid", errno);
    }
  }

  // Ends the run for a stop: the child's process group (or the child alone,
  // when it has none of its own) is killed and the child reaped.
  void end_for_stop() {
    if (reaped_) return;
    if (!group_ || ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    reap_blocking();
  }

  // Waits for the child; past the deadline it is killed (timed_out set) and
  // then waited for. With a pidfd the wait sleeps in poll until the child
  // ends or the deadline comes; without one it checks with a back-off that
  // never sleeps past the deadline. A stop of the runs ends the wait at
  // once: `stopped` is set and the child is left to end_for_stop().
  int wait(Clock::time_point deadline, bool& timed_out, bool& stopped) {
    auto pause = std::chrono::microseconds(50);
    while (!try_reap()) {
      if (run_stop_fd() >= 0 && runs_stopped()) {
        stopped = true;
        break;
      }
      const int wait_ms = poll_ms(deadline);
      if (wait_ms == 0) {
        timed_out = true;
        kill();
        reap_blocking();
        break;
      }
      if (pidfd_.get() >= 0) {
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {run_stop_fd(), POLLIN, 0}};
        if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, wait_ms) < 0 && errno != EINTR) throw FileError("poll", errno);
      } else {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const auto sleep = std::max(std::chrono::microseconds(1), std::min(pause, left));
        ::usleep(static_cast<useconds_t>(sleep.count()));
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
      }
    }
    return wstatus_;
  }

 private:
  void reap_blocking() {
    while (::waitpid(pid_, &wstatus_, 0) < 0) {
      if (errno != EINTR) throw FileError("waitpid", errno);
    }
    reaped_ = true;
  }

  pid_t pid_;
  Descriptor pidfd_;
  bool group_;
  int wstatus_ = 0;
  bool reaped_ = false;
};

enum class Drained { whole, timed_out, stopped };

// Reads both pipes to their end, or until the deadline passes or the runs
// are stopped. The child's pidfd is polled with them, so a child that ends
// while a descendant still holds a pipe open is reaped at once.
Drained drain(Pipe& out, Pipe& err, Child& child, std::string& out_text, std::string& err_text,
              Clock::time_point deadline, const std::function<void(std::string_view)>& out_pieces) {
  char buffer[65536];
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    pollfd fds[4];
    int count = 0;
    Pipe* pipes[4] = {nullptr, nullptr, nullptr, nullptr};
    std::string* texts[4] = {nullptr, nullptr, nullptr, nullptr};
    if (out.read.get() >= 0) {
      fds[count] = {out.read.get(), POLLIN, 0};
      pipes[count] = &out;
      texts[count++] = &out_text;
    }
    if (err.read.get() >= 0) {
      fds[count] = {err.read.get(), POLLIN, 0};
      pipes[count] = &err;
      texts[count++] = &err_text;
    }
    if (child.end_fd() >= 0) fds[count++] = {child.end_fd(), POLLIN, 0};
    const int stop_at = run_stop_fd() >= 0 ? count : -1;
    if (stop_at >= 0) fds[count++] = {run_stop_fd(), POLLIN, 0};
    const int wait_ms = poll_ms(deadline);
    if (wait_ms == 0) return Drained::timed_out;
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw FileError("poll", errno);
    }
    if (ready == 0) return Drained::timed_out;
    if (stop_at >= 0 && readable(fds[stop_at])) return Drained::stopped;
    for (int i = 0; i < count; ++i) {
      if (!readable(fds[i])) continue;
      if (!pipes[i]) {
        child.try_reap();
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (out_pieces && pipes[i] == &out) {
          out_pieces(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else {
          texts[i]->append(buffer, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->read.reset();
      }
    }
  }
  return Drained::whole;
}

// Starts the program: a name with a slash as it is, any other found on PATH
// by the C library, as execvp would.
pid_t spawn(const std::vector<std::string>& argv, char* const* args, SpawnSetup& setup) {
  const std::string& name = argv[0];
  if (name.empty()) throw StartFailure(argv, ENOENT);
  pid_t pid = 0;
  const int rc = name.find('/') != std::string::npos
                     ? ::posix_spawn(&pid, name.c_str(), setup.actions(), setup.attr(), args, environ)
                     : ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args, environ);
  if (rc != 0) throw StartFailure(argv, rc);
  return pid;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartFailure(argv, ENOENT);
  const bool stoppable = run_stop_fd() >= 0;
  if (stoppable && runs_stopped()) throw RunStopped(argv);
  Pipe out, err;
  if (options.out == Stream::capture) out.open();
  if (options.err == Stream::capture) err.open();

  SpawnSetup setup;
  setup.route(STDOUT_FILENO, options.out, out);
  setup.route(STDERR_FILENO, options.err, err);
  if (stoppable) setup.own_group();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  flush_standard_streams();
  const pid_t pid = spawn(argv, args.data(), setup);
  Child child(pid, stoppable);
  out.write.reset();
  err.write.reset();
  const Clock::time_point deadline = Clock::now() + options.timeout;

  RunResult result;
  bool stopped = false;
  switch (drain(out, err, child, result.out, result.err, deadline, options.out_pieces)) {
    case Drained::whole: break;
    case Drained::timed_out:
      result.timed_out = true;
      child.kill();
      break;
    case Drained::stopped: stopped = true; break;
  }
  int wstatus = stopped ? 0 : child.wait(deadline, result.timed_out, stopped);
  if (stopped) {
    child.end_for_stop();
    throw RunStopped(argv);
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    result.status = 128 + result.signal;
  }
  if (options.check && !result.ok()) {
    throw CommandFailed::of(argv, result);
  }
  return result;
}

CommandFailed CommandFailed::of(std::vector<std::string> argv, const RunResult& result) {
  return CommandFailed(std::move(argv), result.status, result.signal, result.timed_out);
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

void arm_run_stop() {
  if (stop_fd.load() >= 0) return;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw FileError("eventfd", errno);
  int none = -1;
  if (!stop_fd.compare_exchange_strong(none, fd)) {
    ::close(fd);
    return;
  }
  // A stop that came before the arming still counts.
  if (stopped.load()) stop_runs();
}

void stop_runs() {
  stopped.store(true);
  const int fd = stop_fd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // The counter stays above zero, so the descriptor stays readable for
  // every poll; a full counter is readable already.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool runs_stopped() { return stopped.load(); }

int run_stop_descriptor() { return run_stop_fd(); }

RunStopped RunStopped::of_wait(const std::string& what) {
  RunStopped stopped;
  stopped.text_ = what + " was stopped";
  return stopped;
}

RunStopped::RunStopped(const std::vector<std::string>& argv) : text_("Command " + format_argv(argv) + " was stopped") {}

}  // namespace vorn
