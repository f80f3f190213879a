// Utils::add_edge_rules at N edges beside its bare floor: the ipset command
// lines it runs, recorded from one run of it, started bare one after the
// other (posix_spawn of the absolute path, a blocking waitpid). The
// difference is the operation's own work (reading the list, the document,
// the edges group) and our process runner. Both sides start without the
// edges set, run in pairs, the order swapped every pair, and each figure is
// given as its median with the lowest and highest of the runs. Beside the
// wall-clock times stands the CPU time of this process alone (the tools' own
// time left out), which other work on the machine hardly moves: the
// operation's own work shows there.
//
// Changes the edges set and the files at the node's fixed paths, so it runs
// only inside the sandbox:
//   [VORN_BENCH_PAIRS=P] tests/sandbox/run-in-sandbox.sh build/bench/add_edge_rules_bench [N...]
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

// An edge list of n fresh addresses, a document without an edges group and
// no edges set.
void set_up(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "0a1b2c3d"}, {"host", address(i)}, {"port", 8080}});
  write_file(Utils::edges, list.dump());
  write_file(Utils::ipsetlist, R"({"list": []})");
  drop_edges_set();
}

void operation() {
  Silenced silenced;
  Utils::add_edge_rules(std::string("origin"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "add_edge_rules_bench changes the node's sets and files: run it inside the sandbox\n");
    return 125;
  }
  Recorder recorder;
  const int pairs = pairs_or(3);
  for (int n : sizes_from(argc, argv, {1000, 10000, 20000})) {
    set_up(n);
    const std::vector<Line> lines = recorder.record(operation);
    const Comparison c = compare_paired(
        pairs,
        [n] {
          set_up(n);
          Stopwatch watch;
          operation();
          return watch.elapsed();
        },
        [n, &lines] {
          set_up(n);
          return floor_of(lines);
        });
    print_row("N=%6d  %6zu tool runs  operation %s s (own CPU %s s)  floor %s s (own CPU %s s)  "
              "ratio %s  (%d pairs: median [lowest..highest])\n",
              n, lines.size(), shown(c.operation.wall, 3).c_str(), shown(c.operation.cpu, 3).c_str(),
              shown(c.floor.wall, 3).c_str(), shown(c.floor.cpu, 3).c_str(), shown(c.ratio, 3).c_str(), c.pairs);
    print_devices(c);
  }
  drop_edges_set();
  return 0;
}
