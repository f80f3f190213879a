// Utils::add_edge_rules at N edges beside the bare time of the same ipset
// command lines, run one after the other without anything else: the
// difference is the operation's own work (reading the list, the document,
// the edges group). Measured twice: with the real ipset, and with a no-op
// program in its place, where process starts are all that is left of the
// tool and the difference stands out of the noise.
//
// Changes the edges set and the files at the node's fixed paths, so it runs
// only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/add_edge_rules_bench [N...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::Json;
using vorn::utils::Utils;
using Clock = std::chrono::steady_clock;

bool in_sandbox() {
  const char* flag = std::getenv("VORN_SANDBOX");
  const char* host_net = std::getenv("VORN_SANDBOX_HOST_NET");
  if (!flag || std::string(flag) != "1" || !host_net) return false;
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/net", ec).string() != host_net && !ec;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string address(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

void drop_edges_set() {
  vorn::RunOptions quiet;
  quiet.out = vorn::Stream::discard;
  quiet.err = vorn::Stream::discard;
  vorn::run({"ipset", "destroy", "edges"}, quiet);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The operation over an edge list of n fresh addresses and a document
// without an edges group.
double time_operation(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "0a1b2c3d"}, {"host", address(i)}, {"port", 8080}});
  write(Utils::edges, list.dump());
  write(Utils::ipsetlist, R"({"list": []})");
  drop_edges_set();
  auto start = Clock::now();
  Utils::add_edge_rules(std::string("origin"));
  return seconds_since(start);
}

// The same 2n command lines, as the operation runs them.
double time_bare(int n) {
  drop_edges_set();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    vorn::run({"ipset", "create", "edges", "hash:net", "-exist"});
    vorn::run({"ipset", "add", "edges", address(i), "-exist"});
  }
  return seconds_since(start);
}

void report(const char* tool, int n, double operation, double bare) {
  std::printf("%-7s N=%6d  operation %8.3f s  bare ipset lines %8.3f s  ratio %.3f  own work %+8.3f s (%+.1f%%)\n",
              tool, n, operation, bare, operation / bare, operation - bare, 100 * (operation - bare) / bare);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "add_edge_rules_bench changes the node's sets and files: run it inside the sandbox\n");
    return 125;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 20000};

  // A no-op "ipset" first on PATH for the second run.
  const std::string noop_dir = (fs::temp_directory_path() / "bench-noop").string();
  fs::create_directories(noop_dir);
  fs::remove(noop_dir + "/ipset");
  fs::create_symlink("/bin/true", noop_dir + "/ipset");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  for (int n : sizes) {
    double operation = time_operation(n);
    double bare = time_bare(n);
    report("ipset", n, operation, bare);

    ::setenv("PATH", (noop_dir + ":" + path).c_str(), 1);
    operation = time_operation(n);
    bare = time_bare(n);
    report("no-op", n, operation, bare);
    ::setenv("PATH", path.c_str(), 1);
  }
  drop_edges_set();
  return 0;
}
