// Re-application of N edges and N peers (LoadEdgesAndPeers::kelbrin on a
// regular node) beside its bare floor: the tool command lines it runs,
// recorded from one re-application, started bare one after the other
// (posix_spawn of the absolute path, a blocking waitpid). The state is set
// up afresh, untimed, before each side; the two sides run in pairs, the
// order swapped every pair, and each figure is given as its median with the
// lowest and highest of the runs. The difference is the operation's own
// work: reading and parsing the lists, building records and controllers,
// rewriting the set-configuration document, and our process runner. From
// the second size on, a row gives the exponent of the growth from the size
// before, for the run with every device on and with each one off: a cost
// that grows faster than the edges shows there even where it is small at
// one size.
//
// Changes the sets, the filter and the files at the node's fixed paths, so it
// runs only inside the sandbox:
//   [VORN_BENCH_PAIRS=P] tests/sandbox/run-in-sandbox.sh build/bench/reapply_bench [N...]
#include <cmath>
#include <cstdio>
#include <optional>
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

// The exponent k of N^k that takes `before` at `n0` to `after` at `n1`.
double growth(double before, double after, int n0, int n1) {
  return std::log(after / before) / std::log(static_cast<double>(n1) / n0);
}

// One indented row: how the medians grew from the size measured before, with
// every device on and with each one off.
void print_growth(int n0, const Comparison& c0, int n1, const Comparison& c1) {
  std::string row = "    growth from N=" + std::to_string(n0) + ":";
  auto add = [&](const std::string& what, const TimesSpread& t0, const TimesSpread& t1) {
    char text[128];
    std::snprintf(text, sizeof text, "  %s wall N^%.2f, own CPU N^%.2f", what.c_str(),
                  growth(t0.wall.median, t1.wall.median, n0, n1), growth(t0.cpu.median, t1.cpu.median, n0, n1));
    row += text;
  };
  add("all on:", c0.operation, c1.operation);
  for (std::size_t d = 0; d < c1.devices.size() && d < c0.devices.size(); ++d)
    add(c1.devices[d].off + " off:", c0.devices[d].times, c1.devices[d].times);
  print_row("%s  (of the medians)\n", row.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "reapply_bench changes the node's sets, rules and files: run it inside the sandbox\n");
    return 125;
  }
  Recorder recorder;
  const int pairs = pairs_or(3);
  std::optional<std::pair<int, Comparison>> before;
  for (int n : sizes_from(argc, argv, {100, 300, 1000, 3000})) {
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
    print_row("N=%5d edges and %5d peers  %6zu tool runs  reapply %s s (own CPU %s s)  floor %s s (own CPU %s s)  "
              "ratio %s  (%d pairs: median [lowest..highest])\n",
              n, n, lines.size(), shown(c.operation.wall, 3).c_str(), shown(c.operation.cpu, 3).c_str(),
              shown(c.floor.wall, 3).c_str(), shown(c.floor.cpu, 3).c_str(), shown(c.ratio, 3).c_str(), c.pairs);
    print_devices(c);
    if (before) print_growth(before->first, before->second, n, c);
    before.emplace(n, c);
  }
  return 0;
}
