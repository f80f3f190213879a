// Test fixtures for the sandbox that tests/sandbox/run-in-sandbox.sh makes:
// a private network namespace (own packet filter and ipset sets) and
// copy-on-write overlays of /etc, /usr/local/etc, /var/log, /var/lib/nginx,
// with /run a private tmpfs. Every test binary runs in it under ctest.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::test {

// True inside the sandbox: VORN_SANDBOX=1, this process's network and mount
// namespaces differ from the ones the sandbox was started from, /etc,
// /usr/local/etc and /var/log are overlays and /run is a tmpfs.
bool in_sandbox();

// Ends the test process (status 125, saying why) outside the sandbox: a test
// binary started by hand on the host must never touch the machine's firewall.
void require_sandbox();

// Empties the packet filter of the sandbox: flushes and deletes the user
// chains of the filter, nat and mangle tables, sets the INPUT, FORWARD and
// OUTPUT policies (and those of nat and mangle) to ACCEPT and destroys every
// ipset set. Uses the installed tools even when a test has fakes of them on
// PATH. Requires the sandbox first. Throws std::runtime_error when a tool
// fails.
void reset_packet_filter();

// Base fixture for tests that use the real tools and the node's fixed paths:
// requires the sandbox, resets the packet filter, makes
// /etc/vorn-net-firewall, /etc/vorn-net-firewall/scripts, /usr/local/etc/vorn
// and /usr/local/etc/qor empty directories, and removes /usr/local/etc/vod and
// /etc/vorn-net-firewall.yml. Tests create what else they need.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// Type of the file system mounted on `dir` in this mount namespace ("overlay",
// "tmpfs", ...; the last mount on it wins), or "" when `dir` is no mount point.
std::string mount_type(const std::string& dir);

// Whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_text(const std::string& path);

// Writes the file whole, creating its parent directories; throws
// std::runtime_error on failure.
void write_text(const std::string& path, const std::string& text);

// Outcome of a program run by run_program.
struct ProgramResult {
  int status = 0;  // exit status, 128 + signal when killed, 127 when it could not start
  std::string out;
  std::string err;
};

// Runs argv[0] (found on PATH) with standard input from /dev/null and both
// outputs captured.
ProgramResult run_program(const std::vector<std::string>& argv);

// Standard output of a program that must succeed (for example iptables-save);
// throws std::runtime_error, with its stderr, when it ends non-zero.
std::string run_capture(const std::vector<std::string>& argv);

// The members of a live set, one a line in sorted order (ipset list -sorted).
std::string sorted_members(const std::string& set);

// The rules of the filter table's INPUT chain as iptables-save prints them,
// one a line.
std::string saved_input_rules();

}  // namespace vorn::test
