/*
 * Records the command lines an operation runs, replays them bare and sets the two timings side by
 * side. Recorder puts shell wrappers first on PATH and parses the log they leave into Line values;
 * floor_of resolves each program and replays those lines through BareSpawn. compare_paired
 * alternates the two timed sides and reduces the samples to Spread figures, which shown and
 * print_devices turn into text. Control also passes through the environment: PATH is changed while
 * recording and VORN_BENCH_OFF while a device is off, and children started meanwhile inherit both.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "vorn/base/files.hpp"

extern char** environ;

namespace vorn::bench {

namespace fs = std::filesystem;

bool in_sandbox() {
  const char* flag = std::getenv("VORN_SANDBOX");
  const char* host_net = std::getenv("VORN_SANDBOX_HOST_NET");
  if (!flag || std::string(flag) != "1" || !host_net) return false;
  std::error_code ec;
  // A failed read gives an empty path, which differs from any non-empty host_net, so without the
  // check of ec an unreadable link would count as the sandbox.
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

// Braced initialisers are evaluated left to right, so the wall clock is read before
// own_cpu_seconds and the cost of that call stays out of the wall time.
Times Stopwatch::elapsed() const {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), own_cpu_seconds() - cpu_};
}

// A variable that is set but empty gives "", not the fallback. The value is copied into a string,
// so a later setenv of the same name does not disturb it; Recorder::record needs that to put PATH
// back.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

int pairs_or(int fallback) {
  // atoi gives 0 for text that is no number, so such a value, zero and a negative count all end in
  // the fallback.
  const int pairs = std::atoi(env_or("VORN_BENCH_PAIRS", "0").c_str());
  return pairs > 0 ? pairs : fallback;
}

// std::exit does not unwind the stack: destructors of the callers' local objects do not run, and
// open pipe ends are left to the kernel to close.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

namespace {

// The absolute path of `name` on PATH, or "" when it is not there.
std::string find_program(const std::string& name) {
  const std::string path = env_or("PATH", "/bin:/usr/bin");
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(':', start);
    // An empty piece of PATH stands for the current directory: "/bin::/usr/bin" is tried as
    // "/bin", "." and "/usr/bin".
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Directories usually carry the execute bit too, so access alone would accept one that bears
    // the tool's name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return fs::absolute(candidate).string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string absolute_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string found = find_program(name);
  if (found.empty()) give_up("'" + name + "' is not on PATH");
  return found;
}

namespace {

// The spawn of one bare command line: file actions for the outputs and the
// argument vector, made before the clock starts where it can be.
class BareSpawn {
 public:
  // Keeps a reference to the line and raw pointers into its strings, so the Line must outlive this
  // object and stay unchanged.
  BareSpawn(const Line& line) : line_(line) {
    posix_spawn_file_actions_init(&actions_);
    for (const std::string& arg : line.argv) args_.push_back(const_cast<char*>(arg.c_str()));
    args_.push_back(nullptr);
  }
  ~BareSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    for (int fd : {out_[0], out_[1], err_[0], err_[1]})
      if (fd >= 0) ::close(fd);
  }
  BareSpawn(const BareSpawn&) = delete;
  BareSpawn& operator=(const BareSpawn&) = delete;

  // Call once per object: route appends to the file actions, and a second call would overwrite the
  // descriptors of the first.
  pid_t start(const std::string& program) {
    route(STDOUT_FILENO, line_.out_read, out_);
    route(STDERR_FILENO, line_.err_read, err_);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions_, nullptr, args_.data(), environ);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) give_up("cannot start " + program + ": " + std::strerror(rc));
    // Our copies of the write ends must go before drain runs: while one is open here, the read end
    // never reports end of file.
    for (int* fd : {&out_[1], &err_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return pid;
  }

  // Reads the piped outputs to their end.
  void drain() {
    char buffer[65536];
    // Both pipes are served in turn because a child that fills one while we wait on the other
    // would block for good. The end comes when the last holder of a write end closes it, which may
    // be a process the child started.
    while (out_[0] >= 0 || err_[0] >= 0) {
      pollfd fds[2];
      int* ends[2];
      nfds_t count = 0;
      for (int* fd : {&out_[0], &err_[0]}) {
        if (*fd < 0) continue;
        fds[count] = {*fd, POLLIN, 0};
        ends[count++] = fd;
      }
      // With one pipe a blocking read is all it takes.
      if (count > 1 && ::poll(fds, count, -1) < 0) continue;
      for (nfds_t i = 0; i < count; ++i) {
        // A closed pipe may report POLLHUP without POLLIN. It still has to be read, since the read
        // of 0 bytes is what closes our end and lets the loop finish.
        if (count > 1 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(*ends[i], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(*ends[i]);
          *ends[i] = -1;
        }
      }
    }
  }

 private:
  void route(int target, bool read, int (&fds)[2]) {
    if (read) {
      // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on the
      // target does not carry the flag, so the child holds just that one.
      if (::pipe2(fds, O_CLOEXEC) != 0) give_up("pipe");
      posix_spawn_file_actions_adddup2(&actions_, fds[1], target);
    } else {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    }
  }

  const Line& line_;
  posix_spawn_file_actions_t actions_;
  std::vector<char*> args_;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
};

int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A program killed by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) give_up(std::string("waitpid: ") + std::strerror(errno));
  }
  return status_of(wstatus);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  // {3, 1, 2} gives 2; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int bare_run(const std::string& program, const Line& line) {
  BareSpawn spawn(line);
  const pid_t pid = spawn.start(program);
  // Before reap, because a child blocked on a full pipe would never exit.
  spawn.drain();
  return reap(pid);
}

Times bare_child(const std::string& program, const std::vector<std::string>& argv) {
  const Line line{argv, false, false};
  BareSpawn spawn(line);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn.start(program);
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its /proc entry can still be read below; reap then
  // removes it. The wall time is taken before that read.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) give_up(std::string("waitid: ") + std::strerror(errno));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first field: nanoseconds the main thread has run.
  double cpu = 0;
  // If the file cannot be opened, cpu stays 0.
  std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> cpu;
  reap(pid);
  return {wall, cpu / 1e9};
}

Times floor_of(const std::vector<Line>& lines) {
  std::map<std::string, std::string> found;
  std::vector<const std::string*> programs;
  programs.reserve(lines.size());
  for (const Line& line : lines) {
    auto it = found.find(line.argv.at(0));
    if (it == found.end()) it = found.emplace(line.argv[0], absolute_program(line.argv[0])).first;
    // std::map never moves its nodes, so these pointers stay valid while further programs are
    // added.
    programs.push_back(&it->second);
  }
  Stopwatch watch;
  // The exit status is ignored: a command that fails here, such as destroying a set that does not
  // exist, is timed like the others.
  for (std::size_t i = 0; i < lines.size(); ++i) bare_run(*programs[i], lines[i]);
  return watch.elapsed();
}

Recorder::Recorder() {
  const fs::path tmp = fs::temp_directory_path();
  dir_ = (tmp / "bench-recorders").string();
  log_ = dir_ + ".log";
  keep_ = dir_ + ".files";
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Each wrapper rebuilds its argument list by appending every argument, or the copy of its file,
  // and then shifting the n originals away: "restore" "/tmp/x" becomes "restore" "/tmp/x"
  // "restore" COPY, and shift 2 leaves the last two. The real program is run with the rebuilt
  // list. Calls that name a tool by its absolute path bypass the wrappers and are not recorded.
  for (const std::string tool : {"ipset", "iptables", "iptables-save", "iptables-restore", "nginx", "sh"}) {
    // Resolved against PATH as it stands at construction, so a replacement tool must be put on
    // PATH before the Recorder is made. The absolute path in the script keeps a wrapper from
    // calling itself.
    const std::string real = find_program(tool);
    if (real.empty()) continue;
    // "COUNT\0OUT\0ERR\0PROGRAM\0ARG\0..." per call, OUT and ERR "p" for a
    // pipe. The log is written in one printf, so the lines of calls made at
    // once do not mix.
    const std::string script =
        "#!/bin/sh\n"
        "o=n; [ -p /dev/stdout ] && o=p\n"
        "e=n; [ -p /dev/stderr ] && e=p\n"
        "n=$#\n"
        "for a in \"$@\"; do\n"
        "  case \"$a\" in\n"
        "    '" + tmp.string() + "'/*)\n"
        "      if [ -f \"$a\" ]; then k=$(mktemp '" + keep_ + "/arg.XXXXXX'); cp \"$a\" \"$k\"; a=$k; fi ;;\n"
        "  esac\n"
        "  set -- \"$@\" \"$a\"\n"
        "done\n"
        "shift $n\n"
        "printf '%s\\0' \"$n\" \"$o\" \"$e\" " + tool + " \"$@\" >> '" + log_ + "'\n"
        "exec '" + real + "' \"$@\"\n";
    const std::string path = dir_ + "/" + tool;
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
  }
}

// Wipes the log and the copied files of the previous recording, so lines from an earlier call that
// name such copies must be replayed before the next call. An operation that runs none of the
// wrapped tools leaves no log and gives an empty list.
std::vector<Line> Recorder::record(const std::function<void()>& operation) {
  fs::remove(log_);
  fs::remove_all(keep_);
  fs::create_directories(keep_);
  const std::string path = env_or("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  ::setenv("PATH", (dir_ + ":" + path).c_str(), 1);
  operation();
  ::setenv("PATH", path.c_str(), 1);

  std::ifstream in(log_, std::ios::binary);
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> fields;
  for (std::size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  std::vector<Line> lines;
  // COUNT leaves out the program name, so a call takes 4 + COUNT fields: "2" "p" "n" "ipset"
  // "destroy" "edges" gives an argv of three, and the next call starts at field 6.
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields.at(i));
    Line line;
    line.out_read = fields.at(i + 1) == "p";
    line.err_read = fields.at(i + 2) == "p";
    line.argv.assign(fields.begin() + static_cast<std::ptrdiff_t>(i + 3),
                     fields.begin() + static_cast<std::ptrdiff_t>(i + 4 + count));
    lines.push_back(std::move(line));
    i += 4 + count;
  }
  if (!env_or("VORN_BENCH_SHOW_LINES", "").empty()) {
    for (const Line& line : lines) {
      std::fprintf(stderr, "%c%c", line.out_read ? 'o' : '-', line.err_read ? 'e' : '-');
      for (const std::string& arg : line.argv) std::fprintf(stderr, " %s", arg.c_str());
      std::fprintf(stderr, "\n");
    }
  }
  return lines;
}

std::vector<std::string> devices_to_switch_off() {
  const std::string list = env_or("VORN_BENCH_DEVICES", "");
  std::vector<std::string> devices;
  for (std::size_t start = 0; start < list.size();) {
    // npos is clamped to the size so the last name is taken too, and empty pieces are skipped:
    // "a,,b" gives "a" and "b".
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (end > start) devices.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return devices;
}

Spread Spread::scaled(double factor) const { return {median * factor, low * factor, high * factor}; }

Spread Spread::as_change() const { return {(median - 1) * 100, (low - 1) * 100, (high - 1) * 100}; }

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  // median sorts its own copy, so low and high still point at the right elements. The check for an
  // empty list above keeps them from being dereferenced at the end.
  return {median(values), *low, *high};
}

std::string shown(const Spread& s, int precision, bool sign) {
  // A precision of 2 with sign gives "%+.2f", which shows 3.14159 as +3.14.
  const std::string format = std::string(sign ? "%+." : "%.") + std::to_string(precision) + "f";
  auto number = [&](double value) {
    char text[64];
    std::snprintf(text, sizeof text, format.c_str(), value);
    return std::string(text);
  };
  return number(s.median) + " [" + number(s.low) + ".." + number(s.high) + "]";
}

Comparison compare_paired(int pairs, const std::function<Times()>& operation, const std::function<Times()>& floor) {
  const std::vector<std::string> devices = devices_to_switch_off();
  std::vector<double> op_wall, op_cpu, floor_wall, floor_cpu, ratios;
  // For each device: its own runs, and their ratios to the run with every
  // device on made right beside each.
  std::vector<std::vector<double>> off_wall(devices.size()), off_cpu(devices.size()), off_to_floor(devices.size()),
      off_to_on(devices.size()), off_cpu_to_on(devices.size());
  // The variable is set just around this run, so the runs with every device on beside it find it
  // unset.
  auto with_off = [&](const std::string& device) {
    ::setenv("VORN_BENCH_OFF", device.c_str(), 1);
    const Times t = operation();
    ::unsetenv("VORN_BENCH_OFF");
    return t;
  };
  for (int i = 0; i < pairs; ++i) {
    if (devices.empty()) {
      Times op, bare;
      // Swapping the order spreads what the first run does to the second, such as warming caches,
      // over both sides.
      if (i % 2) {
        bare = floor();
        op = operation();
      } else {
        op = operation();
        bare = floor();
      }
      op_wall.push_back(op.wall);
      op_cpu.push_back(op.cpu);
      floor_wall.push_back(bare.wall);
      floor_cpu.push_back(bare.cpu);
      // The ratio is taken within each pair, so its median need not equal the ratio of the
      // medians. Operation times 2, 9, 4 over floors 1, 3, 4 give ratios 2, 3, 1 with median 2,
      // while the medians alone would give 4 / 3.
      ratios.push_back(op.wall / bare.wall);
      continue;
    }
    // A round: the floor, then for each device a run with it off right
    // beside a run with every device on, which of the two first alternating.
    const Times bare = floor();
    // A round yields one floor sample but one operation sample per device: 3 rounds with 2 devices
    // give 3 floor times and 6 operation times, and the ratios of a round share its floor.
    floor_wall.push_back(bare.wall);
    floor_cpu.push_back(bare.cpu);
    for (std::size_t d = 0; d < devices.size(); ++d) {
      Times on, off;
      // Adding d staggers the devices: in round 0 the first device has its "on" run first and the
      // second its "off" run; round 1 reverses both.
      if ((static_cast<std::size_t>(i) + d) % 2) {
        off = with_off(devices[d]);
        on = operation();
      } else {
        on = operation();
        off = with_off(devices[d]);
      }
      op_wall.push_back(on.wall);
      op_cpu.push_back(on.cpu);
      ratios.push_back(on.wall / bare.wall);
      off_wall[d].push_back(off.wall);
      off_cpu[d].push_back(off.cpu);
      off_to_floor[d].push_back(off.wall / bare.wall);
      off_to_on[d].push_back(off.wall / on.wall);
      off_cpu_to_on[d].push_back(off.cpu / on.cpu);
    }
  }
  // The initialisers follow the declaration order of Comparison's members, so reordering those
  // would silently mix up figures of the same type.
  Comparison c{{spread_of(op_wall), spread_of(op_cpu)},
               {spread_of(floor_wall), spread_of(floor_cpu)},
               spread_of(ratios),
               pairs,
               {}};
  for (std::size_t d = 0; d < devices.size(); ++d)
    c.devices.push_back({devices[d], {spread_of(off_wall[d]), spread_of(off_cpu[d])}, spread_of(off_to_floor[d]),
                         spread_of(off_to_on[d]), spread_of(off_cpu_to_on[d])});
  return c;
}

void print_devices(const Comparison& c) {
  for (const DeviceFigures& f : c.devices)
    print_row("    %-7s off: %s s (own CPU %s s)  ratio to floor %s  against all on: wall %s%%, own CPU %s%%"
              "  (%d rounds: median [lowest..highest])\n",
              f.off.c_str(), shown(f.times.wall, 4).c_str(), shown(f.times.cpu, 4).c_str(),
              shown(f.to_floor, 3).c_str(), shown(f.to_all_on.as_change(), 2, true).c_str(),
              shown(f.cpu_to_all_on.as_change(), 2, true).c_str(), c.pairs);
}

Times time_lines(const std::vector<std::vector<std::string>>& lines, const RunOptions& options) {
  Stopwatch watch;
  for (const auto& line : lines) run(line, options);
  return watch.elapsed();
}

Silenced::Silenced(bool and_stderr) {
  // Text still buffered from before must go out now, or it would later be flushed into /dev/null.
  std::fflush(stdout);
  if (and_stderr) std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The saved copy is close-on-exec, so tools started meanwhile do not inherit it. Descriptor 1
  // itself, set by dup2, is inherited, so their output goes to /dev/null as well.
  out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  ::dup2(null, 1);
  if (and_stderr) {
    err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ::dup2(null, 2);
  }
  ::close(null);
}

Silenced::~Silenced() {
  // Flushed while descriptor 1 still points at /dev/null; after the dup2 the silenced text would
  // appear on the real output.
  std::fflush(stdout);
  ::dup2(out_, 1);
  ::close(out_);
  // err_ stays -1 unless standard error was redirected, so it also tells whether there is anything
  // to restore.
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
