// Admitting N peers on a regular node (add_peer_method, one address each,
// one port for all) beside the bare time of the same tool command lines run
// one after the other: per peer the set creation, the member add, the
// filter listing of the port-open test and the three runs of the rule save
// (iptables-save twice, ipset save); the port rule once. The difference is
// the registration's own work: the peer list file read and rewritten, the
// rule files written.
//
// Changes the peers set, the filter and the files at the node's fixed
// paths, so it runs only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/peer_admission_bench [N...]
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

Times time_admissions(int n) {
  fresh_node();
  vorn::controllers::regular::RegularPeersController peers(vorn::utils::ModePair{"origin", "10.0.0.1"}, nullptr);
  Stopwatch watch;
  for (int i = 0; i < n; ++i) {
    vorn::models::AddPeer aps{.oid = std::to_string(i), .name = "peer", .ips = std::vector<std::string>{address(i)},
                              .host = "peer" + std::to_string(i) + ".example", .port = "8080"};
    peers.add_peer_method(aps);
  }
  return watch.elapsed();
}

Times time_bare(int n) {
  fresh_node();
  vorn::RunOptions listing;
  listing.out = vorn::Stream::capture;
  Stopwatch watch;
  for (int i = 0; i < n; ++i) {
    vorn::run({"ipset", "create", "peers", "-exist", "hash:net", "hashsize", "1024", "family", "inet"});
    vorn::run({"ipset", "-A", "peers", address(i)});
    vorn::run({"iptables", "-nvL", "-t", "filter", "--line-numbers"}, listing);
    if (i == 0) {
      vorn::run({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src", "--dport", "8080",
                 "-j", "ACCEPT", "-m", "comment", "--comment", "vorn"});
    }
    vorn::run({"iptables-save"}, listing);
    vorn::run({"iptables-save"}, listing);
    vorn::run({"ipset", "save"}, listing);
  }
  return watch.elapsed();
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "peer_admission_bench: run it inside the sandbox (tests/sandbox/run-in-sandbox.sh)\n");
    return 125;
  }
  for (int n : sizes_from(argc, argv, {100, 1000})) {
    Times bare, operation;
    {
      // The registrations print the save's lines; they go to /dev/null here.
      Silenced silenced;
      // Each measured twice, in turns, and the faster run kept: the machine's
      // other load only ever adds time.
      bare = time_bare(n);
      operation = time_admissions(n);
      const Times bare2 = time_bare(n);
      const Times operation2 = time_admissions(n);
      if (bare2.wall < bare.wall) bare = bare2;
      if (operation2.wall < operation.wall) operation = operation2;
    }
    print_row("N=%5d  add_peer_method %7.2f ms/peer (own CPU %5.2f)  bare tool runs %7.2f ms/peer (own CPU %5.2f)"
              "  wall ratio %.3f\n",
              n, operation.wall * 1000 / n, operation.cpu * 1000 / n, bare.wall * 1000 / n, bare.cpu * 1000 / n,
              operation.wall / bare.wall);
  }
  return 0;
}
