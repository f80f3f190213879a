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
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

using namespace vorn::bench;
using vorn::Json;
using vorn::utils::Utils;

void drop_edges_set() { vorn::run({"ipset", "destroy", "edges"}, quiet()); }

// The operation over an edge list of n fresh addresses and a document
// without an edges group.
Times time_operation(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "0a1b2c3d"}, {"host", address(i)}, {"port", 8080}});
  write_file(Utils::edges, list.dump());
  write_file(Utils::ipsetlist, R"({"list": []})");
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
  print_row("N=%6d  wall: operation %8.3f s, bare ipset lines %8.3f s, ratio %.3f  |  "
            "own CPU: operation %7.3f s, bare %7.3f s, difference %+7.3f s (%+.2f%% of the bare wall time)\n",
            n, operation.wall, bare.wall, operation.wall / bare.wall, operation.cpu, bare.cpu,
            operation.cpu - bare.cpu, 100 * (operation.cpu - bare.cpu) / bare.wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "add_edge_rules_bench changes the node's sets and files: run it inside the sandbox\n");
    return 125;
  }
  for (int n : sizes_from(argc, argv, {1000, 10000, 20000})) {
    const Times before = time_bare(n);
    const Times operation = time_operation(n);
    const Times after = time_bare(n);
    report(n, operation, {(before.wall + after.wall) / 2, (before.cpu + after.cpu) / 2});
  }
  drop_edges_set();
  return 0;
}
