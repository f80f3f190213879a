// Admitting N peers on a regular node (add_peer_method, one address each,
// one port for all) beside its bare floor: the tool command lines that the
// admissions run, recorded from one run of them, started bare one after the
// other (posix_spawn of the absolute path, a blocking waitpid). Both sides
// start from a fresh node, set up untimed; they run in pairs, the order
// swapped every pair, and each figure is given as its median with the lowest
// and highest of the runs. The difference is the
// registrations' own work (the peer list read and rewritten, the rule files
// written) and our process runner.
//
// Changes the peers set, the filter and the files at the node's fixed
// paths, so it runs only inside the sandbox:
//   [VORN_BENCH_PAIRS=P] tests/sandbox/run-in-sandbox.sh build/bench/peer_admission_bench [N...]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/regular/hovrand.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;
using vorn::utils::Utils;

// An empty filter and no peers set, as on a fresh node.
void fresh_node() {
  vorn::run({"iptables", "-F", "INPUT"}, quiet());
  vorn::run({"ipset", "destroy", "peers"}, quiet());
  write_file(Utils::peers, "[]");
  fs::create_directories(Utils::base_path);
}

void admit(int n) {
  // The registrations print the save's lines; they go to /dev/null here.
  Silenced silenced;
  vorn::controllers::regular::RegularPeersController peers(vorn::utils::ModePair{"origin", "10.0.0.1"}, nullptr);
  for (int i = 0; i < n; ++i) {
    vorn::models::AddPeer aps{.oid = std::to_string(i), .name = "peer", .ips = std::vector<std::string>{address(i)},
                              .host = "peer" + std::to_string(i) + ".example", .port = "8080"};
    peers.add_peer_method(aps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "peer_admission_bench: run it inside the sandbox (tests/sandbox/run-in-sandbox.sh)\n");
    return 125;
  }
  Recorder recorder;
  const int pairs = pairs_or(3);
  for (int n : sizes_from(argc, argv, {100, 1000})) {
    fresh_node();
    const std::vector<Line> lines = recorder.record([n] { admit(n); });
    const Comparison c = compare_paired(
        pairs,
        [n] {
          fresh_node();
          Stopwatch watch;
          admit(n);
          return watch.elapsed();
        },
        [&lines] {
          fresh_node();
          return floor_of(lines);
        });
    const double per_peer = 1000.0 / n;
    print_row("N=%5d  %6zu tool runs  add_peer_method %s ms/peer (own CPU %s)  floor %s ms/peer"
              "  ratio %s  (%d pairs: median [lowest..highest])\n",
              n, lines.size(), shown(c.operation.wall.scaled(per_peer), 2).c_str(),
              shown(c.operation.cpu.scaled(per_peer), 2).c_str(), shown(c.floor.wall.scaled(per_peer), 2).c_str(),
              shown(c.ratio, 3).c_str(), c.pairs);
    print_devices(c);
  }
  return 0;
}
