// Re-application of N edges and N peers (LoadEdgesAndPeers::kelbrin on a
// regular node) beside its bare floor: the tool command lines it runs,
// recorded from one re-application, started bare one after the other
// (posix_spawn of the absolute path, a blocking waitpid). The state is set
// up afresh, untimed, before each side; the two sides run in pairs, the
// order swapped every pair, and the medians are given. The difference is the
// operation's own work: reading and parsing the lists, building records and
// controllers, rewriting the set-configuration document, and our process
// runner.
//
// Changes the sets, the filter and the files at the node's fixed paths, so it
// runs only inside the sandbox:
//   [VORN_BENCH_PAIRS=P] tests/sandbox/run-in-sandbox.sh build/bench/reapply_bench [N...]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace {

using namespace vorn::bench;
using vorn::Json;
using vorn::utils::ModePair;
using vorn::utils::Utils;

// Address i of the block 10.BLOCK.0.0/16.
std::string address(int block, int i) { return vorn::bench::address(block * 65536 + i % 65536); }

// The lists, the document and the sets as a distribution reset would leave
// them: every listed address already in its set, no peer port rule.
void set_up(int n) {
  vorn::run({"iptables", "-F", "INPUT"}, quiet());
  for (const char* set : {"edges", "peers", "vod"}) vorn::run({"ipset", "destroy", set}, quiet());
  Json edges = Json::array();
  Json peers = Json::array();
  for (int i = 0; i < n; ++i) {
    edges.push_back({{"id", "0a1b2c3d"}, {"group", nullptr}, {"description", nullptr}, {"label", nullptr},
                     {"host", address(1, i)}, {"port", 8080}, {"name", "edge-" + std::to_string(i)}});
    peers.push_back({{"oid", i}, {"name", "peer-" + std::to_string(i)}, {"ips", Json::array({address(2, i)})},
                     {"host", address(2, i)}, {"port", 7000}, {"peering", "full"},
                     {"token", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123"}, {"network_protocol", "tcp"}});
  }
  write_file(Utils::edges, vorn::dump_indented(edges, 4));
  write_file(Utils::peers, vorn::dump_indented(peers, 2));
  write_file(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
  vorn::run({"ipset", "create", "edges", "hash:net"}, quiet());
  vorn::run({"ipset", "create", "peers", "hash:net"}, quiet());
  std::string restore = "create edges hash:net -exist\ncreate peers hash:net -exist\n";
  for (int i = 0; i < n; ++i) restore += "add edges " + address(1, i) + "\nadd peers " + address(2, i) + "\n";
  write_file("/run/vorn-bench-sets", restore);
  vorn::run({"ipset", "restore", "-file", "/run/vorn-bench-sets"}, quiet());
}

void reapply() {
  // The operation prints a line per record; keep the figures readable.
  Silenced silenced;
  auto loader = vorn::utils::LoadEdgesAndPeers::create(ModePair{"origin", ""});
  loader->kelbrin(ModePair{"origin", ""});
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "reapply_bench changes the node's sets, rules and files: run it inside the sandbox\n");
    return 125;
  }
  Recorder recorder;
  const int pairs = pairs_or(3);
  for (int n : sizes_from(argc, argv, {100, 300, 1000})) {
    set_up(n);
    const std::vector<Line> lines = recorder.record(reapply);
    const Comparison c = compare_paired(
        pairs,
        [n] {
          set_up(n);
          Stopwatch watch;
          reapply();
          return watch.elapsed();
        },
        [n, &lines] {
          set_up(n);
          return floor_of(lines);
        });
    print_row("N=%5d edges and %5d peers  %6zu tool runs  reapply %8.3f s (own CPU %7.3f s)  floor %8.3f s (own CPU %7.3f s)  "
              "ratio %.3f  (medians of %d pairs)\n",
              n, n, lines.size(), c.operation.wall, c.operation.cpu, c.floor.wall, c.floor.cpu, c.ratio, c.pairs);
    print_devices(c);
  }
  return 0;
}
