// The sandbox that every test binary runs in: its packet filter, sets and
// files are its own, and the script that makes it refuses to run a command
// anywhere else.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

const char* const kProbe = "vorn-sandbox-probe";

// Every test here runs real tools on fixed paths: started by hand outside the
// sandbox, the binary stops before the first one.
class RequireSandbox : public ::testing::Environment {
 public:
  void SetUp() override { require_sandbox(); }
};
[[maybe_unused]] const auto* const kRequireSandbox =
    ::testing::AddGlobalTestEnvironment(new RequireSandbox);

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string sandbox_script() {
  const std::string source = env_or_empty("VORN_SOURCE_DIR");
  return source.empty() ? "" : source + "/tests/sandbox/run-in-sandbox.sh";
}

// A process that stays in the namespaces the sandbox was started from.
std::string host_pid() { return env_or_empty("VORN_SANDBOX_HOST_PID"); }

void make_executable(const std::string& path, const std::string& text) {
  write_text(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

TEST(Sandbox, RunsInFreshNamespacesWithOnlyLoopbackUp) {
  ASSERT_TRUE(in_sandbox()) << "VORN_SANDBOX=" << env_or_empty("VORN_SANDBOX");
  const std::string links = run_capture({"ip", "-o", "link", "show"});
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 1) << links;
  EXPECT_NE(links.find("lo: <LOOPBACK,UP,LOWER_UP>"), std::string::npos) << links;
}

TEST(Sandbox, FixedPathsAreOverlaysAndRunAndTemporaryFilesArePrivate) {
  for (const char* dir : {"/etc", "/usr/local/etc", "/var/log", "/var/lib/nginx"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mount_type(dir), "overlay");
  }
  EXPECT_EQ(mount_type("/run"), "tmpfs");
  // Temporary files go to that tmpfs as well.
  FakeTools tools;
  EXPECT_EQ(tools.dir().rfind("/run/vorn-sandbox/tmp/", 0), 0u) << tools.dir();
}

TEST(Sandbox, NginxConfigurationTestRuns) {
  ProgramResult result = run_program({"nginx", "-t"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("test is successful"), std::string::npos) << result.err;
}

class SandboxIsolation : public SandboxTest {};

TEST_F(SandboxIsolation, RuleAndSetMadeInsideNeverReachTheHost) {
  run_capture({"ipset", "create", kProbe, "hash:net"});
  run_capture({"ipset", "add", kProbe, "192.0.2.0/24"});
  run_capture({"iptables", "-A", "INPUT", "-m", "set", "--match-set", kProbe, "src", "-m",
               "comment", "--comment", kProbe, "-j", "DROP"});
  ASSERT_NE(run_capture({"iptables-save"}).find(kProbe), std::string::npos);
  ASSERT_EQ(run_capture({"ipset", "list", "-name"}), std::string(kProbe) + "\n");

  // A sandbox started from here gets an empty filter of its own.
  const std::string script = sandbox_script();
  ASSERT_FALSE(script.empty()) << "VORN_SOURCE_DIR is not set";
  EXPECT_EQ(run_capture({script, "iptables-save"}).find(kProbe), std::string::npos);
  EXPECT_EQ(run_capture({script, "ipset", "list", "-name"}), "");

  // The namespace the sandbox was started from never sees the probe.
  const std::string pid = host_pid();
  ASSERT_FALSE(pid.empty()) << "VORN_SANDBOX_HOST_PID is not set";
  ProgramResult entered = run_program({"nsenter", "-t", pid, "-n", "readlink", "/proc/self/ns/net"});
  if (entered.status != 0) {
    GTEST_SKIP() << "cannot enter the starting network namespace: " << entered.err;
  }
  ASSERT_EQ(entered.out, env_or_empty("VORN_SANDBOX_HOST_NET") + "\n");
  ProgramResult host_rules = run_program({"nsenter", "-t", pid, "-n", "iptables-save"});
  ASSERT_EQ(host_rules.status, 0) << host_rules.err;
  EXPECT_EQ(host_rules.out.find(kProbe), std::string::npos) << host_rules.out;
  ProgramResult host_sets = run_program({"nsenter", "-t", pid, "-n", "ipset", "list", "-name"});
  ASSERT_EQ(host_sets.status, 0) << host_sets.err;
  EXPECT_EQ(host_sets.out.find(kProbe), std::string::npos) << host_sets.out;
}

TEST_F(SandboxIsolation, ResetLeavesAnEmptyAcceptingFilterAndNoSets) {
  run_capture({"ipset", "create", kProbe, "hash:ip"});
  run_capture({"ipset", "create", "vorn-sandbox-other", "hash:net"});
  for (const char* table : {"filter", "nat", "mangle"}) {
    run_capture({"iptables", "-t", table, "-N", "VORN-PROBE"});
    run_capture({"iptables", "-t", table, "-A", "VORN-PROBE", "-m", "set", "--match-set", kProbe,
                 "src", "-j", "RETURN"});
    run_capture({"iptables", "-t", table, "-A", "OUTPUT", "-j", "VORN-PROBE"});
  }
  for (const char* chain : {"INPUT", "FORWARD", "OUTPUT"}) {
    run_capture({"iptables", "-P", chain, "DROP"});
  }
  run_capture({"iptables", "-A", "INPUT", "-s", "198.51.100.7", "-j", "ACCEPT"});

  {
    // Fakes on PATH do not stand in for the tools that reset the filter.
    FakeTools tools;
    tools.add("iptables-restore");
    tools.add("ipset");
    reset_packet_filter();
    EXPECT_EQ(tools.all_calls(), std::vector<std::vector<std::string>>{});
  }

  const std::string rules = run_capture({"iptables-save"});
  for (const char* gone : {"VORN-PROBE", "-A ", "DROP", "198.51.100.7"}) {
    EXPECT_EQ(rules.find(gone), std::string::npos) << gone << " in\n" << rules;
  }
  for (const char* policy : {":INPUT ACCEPT", ":FORWARD ACCEPT", ":OUTPUT ACCEPT"}) {
    EXPECT_NE(rules.find(policy), std::string::npos) << policy << " not in\n" << rules;
  }
  EXPECT_EQ(run_capture({"ipset", "list", "-name"}), "");
}

TEST_F(SandboxIsolation, FilesWrittenInsideNeverReachTheHost) {
  const std::string host_root = "/proc/" + host_pid() + "/root";
  if (host_pid().empty() || !fs::exists(host_root + "/etc")) {
    GTEST_SKIP() << "cannot see the starting mount namespace through " << host_root;
  }
  for (const std::string dir : {"/etc", "/usr/local/etc", "/var/log", "/var/lib/nginx", "/run"}) {
    SCOPED_TRACE(dir);
    // Never write to a directory that is not the sandbox's own.
    ASSERT_EQ(mount_type(dir), dir == "/run" ? "tmpfs" : "overlay");
    const std::string path = dir + "/" + kProbe + "/probe.txt";
    write_text(path, "inside\n");
    EXPECT_EQ(read_text(path), "inside\n");
    ASSERT_TRUE(fs::exists(host_root + dir)) << "the comparison would prove nothing";
    EXPECT_FALSE(fs::exists(host_root + dir + "/" + kProbe));
  }
}

TEST_F(SandboxIsolation, FilesRemovedInsideStayOnTheHost) {
  const std::string host_root = "/proc/" + host_pid() + "/root";
  const std::string path = "/etc/os-release";
  std::error_code ec;
  if (host_pid().empty() || !fs::exists(host_root + path, ec)) {
    GTEST_SKIP() << "cannot see " << path << " of the starting mount namespace";
  }
  // Only ever remove a file of /etc through the overlay.
  ASSERT_EQ(mount_type("/etc"), "overlay");
  fs::remove(path);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(host_root + path));
}

TEST(SandboxScript, RunsTheCommandWithItsArgumentsAndExitStatus) {
  const std::string script = sandbox_script();
  ASSERT_FALSE(script.empty()) << "VORN_SOURCE_DIR is not set";
  struct Case {
    std::vector<std::string> command;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"printf", "%s|", "two words", "", "it's \"quoted\"\n"}, "two words||it's \"quoted\"\n|", 0},
      {{"sh", "-c", "echo $VORN_SANDBOX; exit 7"}, "1\n", 7},
      {{"sh", "-c", "kill -KILL $$"}, "", 128 + 9},
      {{"vorn-no-such-program"}, "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    ProgramResult result = run_program(argv);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status) << result.err;
  }
}

// Each case breaks one step of making the sandbox; the script must then end
// with 125 and a reason, and never run the command.
TEST(SandboxScript, RefusesToRunTheCommandWhenTheSandboxCannotBeMade) {
  const std::string script = sandbox_script();
  ASSERT_FALSE(script.empty()) << "VORN_SOURCE_DIR is not set";
  const std::string ran = "vorn-sandbox-command-ran";

  // A mount that refuses one kind of file system and does the rest.
  auto mount_refusing = [](FakeTools& tools, const std::string& type) {
    make_executable(tools.dir() + "/mount",
                    "#!/bin/sh\n"
                    "case \" $* \" in *\" -t " + type + " \"*)\n"
                    "  echo \"mount: permission denied\" >&2; exit 32;;\n"
                    "esac\n"
                    "for m in /usr/bin/mount /bin/mount; do [ -x $m ] && exec $m \"$@\"; done\n"
                    "exit 1\n");
  };
  struct Case {
    const char* what;
    // Prepares the fakes and gives the environment settings to run with.
    std::function<std::vector<std::string>(FakeTools&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"unshare is missing",
       [](FakeTools& tools) {
         return std::vector<std::string>{"VORN_SANDBOX_UNSHARE=" + tools.dir() + "/no-unshare"};
       },
       "not found"},
      {"unshare cannot make the namespaces",
       [](FakeTools& tools) {
         tools.add("unshare", "", "unshare: unshare failed: Operation not permitted\n", 1);
         return std::vector<std::string>{"VORN_SANDBOX_UNSHARE=unshare"};
       },
       "Operation not permitted"},
      {"unshare leaves the namespaces as they are",
       [](FakeTools& tools) {
         make_executable(tools.dir() + "/unshare",
                         "#!/bin/sh\n"
                         "while [ \"$1\" != -- ]; do shift; done\n"
                         "shift\n"
                         "exec \"$@\"\n");
         return std::vector<std::string>{"VORN_SANDBOX_UNSHARE=unshare"};
       },
       "still in the starting network namespace"},
      {"the overlays cannot be mounted",
       [&](FakeTools& tools) {
         mount_refusing(tools, "overlay");
         return std::vector<std::string>{};
       },
       "cannot mount a copy-on-write overlay on /etc"},
      {"/run cannot be made private",
       [&](FakeTools& tools) {
         mount_refusing(tools, "tmpfs");
         return std::vector<std::string>{};
       },
       "cannot mount a private tmpfs on /run"},
      {"loopback cannot be brought up",
       [](FakeTools& tools) {
         tools.add("ip", "", "RTNETLINK answers: Operation not permitted\n", 2);
         return std::vector<std::string>{};
       },
       "cannot bring up the loopback device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not in TMPDIR: the sandbox started from here mounts a /run of its own
    // and would not see them, but it sees this sandbox's /etc underneath its
    // overlay.
    FakeTools tools("/etc");
    std::vector<std::string> argv{"env"};
    for (auto& setting : c.prepare(tools)) argv.push_back(setting);
    argv.insert(argv.end(), {script, "echo", ran});
    ProgramResult result = run_program(argv);
    EXPECT_EQ(result.status, 125) << result.err;
    EXPECT_EQ(result.out.find(ran), std::string::npos) << "the command ran";
    EXPECT_NE(result.err.find("run-in-sandbox: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vorn::test
