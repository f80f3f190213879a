// "vorn-host rules load" on an origin node with N user rules (1000 by
// default) beside its bare floor: the tool command lines that it runs,
// recorded from one call, started bare one after the other (posix_spawn of
// the absolute path, a blocking waitpid). vorn-host itself is started the
// same bare way; its own CPU time is its main thread's, read before it is
// reaped (the tools it starts not counted). The two sides run in pairs, the
// order swapped every pair, and each figure is given as its median with the
// lowest and highest of the runs. The difference is
// vorn-host's own work: start-up, reading the template and the user rules,
// and our process runner.
//
// Replaces the sandbox's filter table and sets, so it runs only inside the
// sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/rules_load_bench [RULES [PAIRS]]
#include <cstdio>
#include <cstdlib>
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

// A template of three groups with a few members and openings each.
std::string template_text() {
  Json list = Json::array();
  const char* groups[] = {"edges", "peers", "admins"};
  for (int g = 0; g < 3; ++g) {
    Json values = Json::array();
    for (int i = 0; i < 5; ++i) values.push_back(address(65536 * (g + 1) + i + 1));
    Json openings = Json::array({{{"target", "ACCEPT"}, {"protocol", "tcp"}, {"dstport", 8080 + g}},
                                 {{"target", "ACCEPT"}, {"protocol", "udp"}, {"dstport", 9000 + g}}});
    list.push_back({{"name", groups[g]}, {"type", "hash:net"}, {"values", values}, {"ssh", openings}});
  }
  return Json{{"list", list}}.dump(2);
}

// The user rules as a save leaves them: tagged, one address each.
std::string user_rules(int n) {
  std::string text = "*filter\n";
  for (int i = 0; i < n; ++i)
    text += "-A INPUT -s " + address(4 * 65536 + i) + "/32 -p tcp -m tcp --dport " + std::to_string(1000 + i % 60000) +
            " -m comment --comment vorn-user -j ACCEPT\n";
  return text + "COMMIT\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "rules_load_bench: run it inside the sandbox (tests/sandbox/run-in-sandbox.sh)\n");
    return 125;
  }
  const int rules = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 15;
  write_file(Utils::engine, "mode: origin\norigin: 10.0.0.1\nvod: null\n");
  write_file(Utils::ipsetlist, template_text());
  write_file(Utils::userrules, user_rules(rules));
  const std::vector<std::string> load = {VORN_HOST_PATH, "rules", "load"};
  // Once before the recording, so that the recorded call finds the state
  // that every later call finds (the origin address already in the document).
  bare_child(VORN_HOST_PATH, load);
  Recorder recorder;
  const std::vector<Line> lines = recorder.record([&] { bare_child(VORN_HOST_PATH, load); });
  const std::string listing = vorn::run_output({"iptables", "-S", "INPUT"});
  std::size_t user = 0;
  for (std::size_t at = 0; (at = listing.find("vorn-user", at)) != std::string::npos; ++at) ++user;
  if (user != static_cast<std::size_t>(rules)) {
    std::fprintf(stderr, "rules_load_bench: the load left %zu user rules of %d\n", user, rules);
    return 1;
  }
  const Comparison c =
      compare_paired(pairs, [&] { return bare_child(VORN_HOST_PATH, load); }, [&] { return floor_of(lines); });
  print_row("rules load, %d user rules  %zu tool runs  vorn-host %s ms (own CPU %s ms)  floor %s ms  "
            "ratio %s  (%d pairs: median [lowest..highest])\n",
            rules, lines.size(), shown(c.operation.wall.scaled(1000), 1).c_str(),
            shown(c.operation.cpu.scaled(1000), 1).c_str(), shown(c.floor.wall.scaled(1000), 1).c_str(),
            shown(c.ratio, 3).c_str(), c.pairs);
  print_devices(c);
  return 0;
}
