// "vorn-host rules tables" on a filter table of N rules (10,000 by default)
// beside the bare "iptables -nvL -t filter --line-numbers" that it runs:
// the medians, lowest and highest of paired runs (the two in turn, the
// order swapped every pair), for the regular listing (an origin node) and
// the distribution listing (a distribution node). Both are started the same bare way
// (posix_spawn of the absolute path, a blocking waitpid) and both have their
// whole output read through a pipe.
//
// Replaces the sandbox's filter table, so it runs only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/listing_bench [RULES [PAIRS]]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;
using vorn::utils::Utils;

// A table like a busy node's: peer and edge port rules from sets, address
// rules with both ports, interface rules and commented rules.
std::string rules_text(int n) {
  std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  for (int i = 0; i < n; ++i) {
    const std::string a = std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    switch (i % 4) {
      case 0:
        text += "-A INPUT -p tcp -m set --match-set peers src -m tcp --dport " + std::to_string(1000 + i % 60000) +
                " -m comment --comment vorn -j ACCEPT\n";
        break;
      case 1:
        text += "-A INPUT -s 10.1." + a + "/32 -p tcp -m tcp --sport 1024 --dport 80 -j ACCEPT\n";
        break;
      case 2:
        text += "-A INPUT -i eth0 -p udp -m udp --dport " + std::to_string(2000 + i % 50000) + " -j DROP\n";
        break;
      default:
        text += "-A INPUT -p tcp -m tcp --dport 443 -m comment --comment \"vorn-user rule " + std::to_string(i) +
                "\" -j ACCEPT\n";
    }
  }
  return text + "COMMIT\n";
}

// The wall time of one bare run with its standard output read.
Times timed_run(const std::string& program, const std::vector<std::string>& argv) {
  Stopwatch watch;
  if (bare_run(program, Line{argv, true, false}) != 0) {
    std::fprintf(stderr, "listing_bench: %s failed\n", program.c_str());
    std::exit(1);
  }
  return watch.elapsed();
}

void compare(const std::string& mode, int pairs, std::size_t rules) {
  write_file(Utils::engine, "a: 1\nb: 2\nmode: " + mode + "\norigin: 10.0.0.1\nvod: null\nz: 3\n");
  const std::vector<std::string> bare = {"iptables", "-nvL", "-t", "filter", "--line-numbers"};
  const std::vector<std::string> host = {VORN_HOST_PATH, "rules", "tables"};
  vorn::RunOptions options;
  options.out = vorn::Stream::capture;
  options.check = true;
  options.timeout = std::chrono::minutes(5);
  const std::size_t rows = vorn::parse_json(vorn::run(host, options).out, "the listing").size();
  if (rows != rules) {
    std::fprintf(stderr, "listing_bench: vorn-host listed %zu rows of %zu\n", rows, rules);
    std::exit(1);
  }
  const std::string iptables = absolute_program("iptables");
  const Comparison c = compare_paired(
      pairs, [&] { return timed_run(VORN_HOST_PATH, host); }, [&] { return timed_run(iptables, bare); });
  std::printf("%-12s %6zu rows  bare %s ms  vorn-host %s ms  ratio %s\n", mode.c_str(), rows,
              shown(c.floor.wall.scaled(1000), 1).c_str(), shown(c.operation.wall.scaled(1000), 1).c_str(),
              shown(c.ratio, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "listing_bench: run it inside the sandbox (tests/sandbox/run-in-sandbox.sh)\n");
    return 125;
  }
  const int rules = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 15;
  vorn::run({"ipset", "create", "peers", "hash:net", "-exist"});
  const std::string file = "/tmp/listing-bench.rules";
  write_file(file, rules_text(rules));
  vorn::RunOptions options;
  options.check = true;
  vorn::run({"iptables-restore", file}, options);
  fs::remove(file);
  std::printf("%d paired runs: median [lowest..highest]\n", pairs);
  compare("origin", pairs, static_cast<std::size_t>(rules));
  compare("distribution", pairs, static_cast<std::size_t>(rules));
  return 0;
}
