// Utils::add_edge_rules at N edges beside the bare time of the same ipset
// command lines, run one after the other without anything else: the
// difference is the operation's own work (reading the list, the document,
// the edges group). The bare lines are timed before and after the
// operation and averaged, so a drift of the machine's speed during the run
// weighs on both sides alike. Beside the wall-clock times it gives the CPU
// time of this process alone (the tools' own time left out), which other
// work on the machine hardly moves: the operation's own work shows there.
//
// Changes the edges set and the files at the node's fixed paths, so it runs
// only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/add_edge_rules_bench [N...]
#include <sys/resource.h>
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

// Wall-clock and own CPU seconds of one measured stretch.
struct Times {
  double wall = 0, cpu = 0;
};

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(own_cpu_seconds()) {}
  Times elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), own_cpu_seconds() - cpu_};
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

// The operation over an edge list of n fresh addresses and a document
// without an edges group.
Times time_operation(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "0a1b2c3d"}, {"host", address(i)}, {"port", 8080}});
  write(Utils::edges, list.dump());
  write(Utils::ipsetlist, R"({"list": []})");
  drop_edges_set();
  Stopwatch watch;
  Utils::add_edge_rules(std::string("origin"));
  return watch.elapsed();
}

// The same 2n command lines, as the operation runs them.
Times time_bare(int n) {
  drop_edges_set();
  Stopwatch watch;
  for (int i = 0; i < n; ++i) {
    vorn::run({"ipset", "create", "edges", "hash:net", "-exist"});
    vorn::run({"ipset", "add", "edges", address(i), "-exist"});
  }
  return watch.elapsed();
}

void report(int n, const Times& operation, const Times& bare) {
  std::printf("N=%6d  wall: operation %8.3f s, bare ipset lines %8.3f s, ratio %.3f  |  "
              "own CPU: operation %7.3f s, bare %7.3f s, difference %+7.3f s (%+.2f%% of the bare wall time)\n",
              n, operation.wall, bare.wall, operation.wall / bare.wall, operation.cpu, bare.cpu,
              operation.cpu - bare.cpu, 100 * (operation.cpu - bare.cpu) / bare.wall);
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

  for (int n : sizes) {
    const Times before = time_bare(n);
    const Times operation = time_operation(n);
    const Times after = time_bare(n);
    report(n, operation, {(before.wall + after.wall) / 2, (before.cpu + after.cpu) / 2});
  }
  drop_edges_set();
  return 0;
}
