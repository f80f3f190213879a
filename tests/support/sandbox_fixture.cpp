/*
 * Keeps tests that change the system inside the sandbox, gives each a known starting state, and
 * runs programs and handles files for them. sandbox_problem judges by environment, namespaces and
 * mounts; require_sandbox ends the process on its verdict, and reset_packet_filter and SetUp call
 * that before they change anything. run_program starts a child and collects its output and status,
 * with failures to start reported in the result. run_capture builds on it and throws on a non-zero
 * status, and the readers at the end pick their lines from its output.
 */
#include "support/sandbox_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// For error messages only: arguments are not quoted, so the line cannot be split back into argv.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// The link reads like "net:[NUMBER]", and equal texts mean the same namespace. A link that cannot
// be read gives "", which sandbox_problem counts as not being in the sandbox.
std::string ns_link(const char* kind) {
  std::error_code ec;
  auto target = fs::read_symlink(std::string("/proc/self/ns/") + kind, ec);
  return ec ? std::string() : target.string();
}

// The installed program, not a fake that a test put first on PATH.
std::string real_tool(const std::string& name) {
  // The first directory that has an executable of this name wins; PATH is not consulted.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " is not installed (see scripts/setup.sh)");
}

// Why this process is not in the sandbox, or "" when it is.
std::string sandbox_problem() {
  const char* flag = std::getenv("VORN_SANDBOX");
  const char* host_net = std::getenv("VORN_SANDBOX_HOST_NET");
  const char* host_mnt = std::getenv("VORN_SANDBOX_HOST_MNT");
  // Each check that cannot be made gives a reason too, so doubt counts as being outside. The two
  // host variables must hold link texts in the form ns_link returns, since they are compared
  // directly.
  if (!flag || std::string(flag) != "1") return "VORN_SANDBOX is not 1";
  if (!host_net || !*host_net || !host_mnt || !*host_mnt) {
    return "VORN_SANDBOX_HOST_NET or VORN_SANDBOX_HOST_MNT is not set";
  }
  const std::string net = ns_link("net");
  const std::string mnt = ns_link("mnt");
  if (net.empty() || net == host_net) return "not in a network namespace of its own";
  if (mnt.empty() || mnt == host_mnt) return "not in a mount namespace of its own";
  // A mount namespace of its own is not enough: it begins with the same mounts, so writes would
  // still reach the machine's files without an overlay or tmpfs on top.
  for (const char* dir : {"/etc", "/usr/local/etc", "/var/log"}) {
    if (mount_type(dir) != "overlay") return std::string(dir) + " is not an overlay";
  }
  if (mount_type("/run") != "tmpfs") return "/run is not a private tmpfs";
  return "";
}

}  // namespace

bool in_sandbox() { return sandbox_problem().empty(); }

void require_sandbox() {
  const std::string problem = sandbox_problem();
  if (problem.empty()) return;
  std::fprintf(stderr,
               "This test changes the packet filter and files under /etc; it runs only inside "
               "the sandbox (tests/sandbox/run-in-sandbox.sh, as ctest does). Not in the "
               "sandbox (%s): stopping.\n",
               problem.c_str());
  std::fflush(stderr);
  // An exception could be caught and the next test started; exit ends the whole process.
  std::exit(125);
}

std::string mount_type(const std::string& dir) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line, type;
  // Reads on after a match, because a later mount on the same point covers the earlier one and the
  // last type must win. The point must equal dir exactly; a directory that merely lies inside a
  // mount gives "".
  while (std::getline(mountinfo, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::istringstream fields(line);
    std::string id, parent, devices, root, point, field;
    fields >> id >> parent >> devices >> root >> point;
    if (point != dir) continue;
    // The number of optional fields varies and may be zero, so the type is found by the "-" before
    // it.
    while (fields >> field && field != "-") {
    }
    fields >> type;
  }
  return type;
}

void reset_packet_filter() {
  require_sandbox();
  // Restoring a table without --noflush flushes it and deletes its user
  // chains; one iptables-restore costs far less than a dozen iptables calls.
  const std::string rules_path = "/run/vorn-sandbox-reset.rules";
  write_text(rules_path,
             "*filter\n"
             ":INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
             "COMMIT\n"
             "*nat\n"
             ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
             ":POSTROUTING ACCEPT [0:0]\n"
             "COMMIT\n"
             "*mangle\n"
             ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n"
             ":OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
             "COMMIT\n");
  // The full path matters: a fake iptables-restore on PATH would leave the real rules in place.
  run_capture({real_tool("iptables-restore"), rules_path});
  // A set that a rule referred to can stay busy for a moment after the rule
  // is gone.
  const std::string ipset = real_tool("ipset");
  ProgramResult destroyed;
  // Waits of 20 ms add up to about a second. The last result is kept outside the loop for the
  // error message.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A set that is a member of a list:set set cannot be destroyed until
    // the list is emptied.
    run_program({ipset, "flush"});
    // Without a set name, destroy applies to all sets.
    destroyed = run_program({ipset, "destroy"});
    if (destroyed.status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("'ipset destroy' ended with status " +
                           std::to_string(destroyed.status) + ": " + destroyed.err);
}

void SandboxTest::SetUp() {
  require_sandbox();
  reset_packet_filter();
  // Removing and then creating leaves each directory present but empty, whatever an earlier test
  // put there.
  for (const char* dir : {"/etc/vorn-net-firewall", "/usr/local/etc/vorn", "/usr/local/etc/qor"}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::create_directories("/etc/vorn-net-firewall/scripts");
  fs::remove_all("/usr/local/etc/vod");
  fs::remove_all("/etc/vorn-net-firewall.yml");
}

std::string read_text(const std::string& path) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is refused by
  // name first.
  if (fs::is_directory(path, ec)) throw std::runtime_error("read_text: " + path + " is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("read_text: cannot open " + path);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw std::runtime_error("read_text: cannot read " + path);
  return text;
}

void write_text(const std::string& path, const std::string& text) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) throw std::runtime_error("write_text: cannot write " + path);
}

ProgramResult run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_program: empty argument list");
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the started program, which gets only the copies
  // made as 1 and 2. A stray write end in a child would hold back end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input meets end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  // The pointers lead into argv's strings, which outlive the spawn; the cast only satisfies the C
  // signature.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is looked up on PATH, so a test's fakes are found; a full path passes
  // them by. The error number is returned, not left in errno.
  int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends are closed next: while one stayed open, the reads below would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProgramResult result;
  if (spawn_error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // The status a shell gives for a command it cannot find.
    result.status = 127;
    result.err = "cannot start " + argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }

  // Both pipes are watched together. Reading one to its end first could hang, with the child
  // blocked on the other pipe once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished pipe leaves the set. Any event
      // leads to a read, so a hang-up is noticed as a read of 0 bytes.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // Data is appended; end of file or an error closes the pipe, except an interrupted read,
      // which the next round repeats.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  int wstatus = 0;
  // Reaps the child so that no zombie stays, and repeats the wait when a signal interrupts it.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // The shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

std::string run_capture(const std::vector<std::string>& argv) {
  ProgramResult result = run_program(argv);
  if (result.status != 0) {
    throw std::runtime_error("'" + joined(argv) + "' ended with status " +
                             std::to_string(result.status) + ": " + result.err);
  }
  return result.out;
}

std::string sorted_members(const std::string& set) {
  // ipset is looked up on PATH here, unlike in set_members, and a set that does not exist makes
  // run_capture throw.
  std::string listing = run_capture({"ipset", "list", set, "-sorted"});
  return listing.substr(listing.find("Members:\n") + 9);
}

std::string saved_input_rules() {
  std::string saved = run_capture({"iptables-save", "-t", "filter"});
  std::string rules;
  // Each round takes the text from `at` up to the next newline and then steps over it, so the
  // order of the rules is kept.
  for (std::size_t at = 0, end; (end = saved.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = saved.substr(at, end - at);
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("-A INPUT", 0) == 0) rules += line + "\n";
  }
  return rules;
}

}  // namespace vorn::test
