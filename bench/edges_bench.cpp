// Edge management beside its bare floor: the tool command lines it runs,
// recorded from one run of the operation, started bare one after the other
// (posix_spawn of the absolute path, a blocking waitpid).
//
//   add N:    N edges added one by one through EdgesController (distinct
//             addresses, one port), snippets and reload included. Each
//             addition re-adds every stored edge to the set, so the tool runs
//             grow as N squared by design.
//   doctor N: the edge doctor's batch over N listed edges; its tool runs are
//             one configuration test and one reload.
//
// Both sides start from the same state, set up untimed, and run in pairs,
// the order swapped every pair; each figure is given as its median with the
// lowest and highest of the runs. Beside each wall time
// stands the CPU time of this process alone (its children not counted),
// which the machine's load hardly moves. ipset, iptables and iptables-save
// are the real ones; nginx is a no-op stand-in (/bin/true), as no nginx
// master runs here.
//
// Changes the sets, the rules and the files at the node's fixed paths, so it
// runs only inside the sandbox:
//   [VORN_BENCH_PAIRS=P] tests/sandbox/run-in-sandbox.sh build/bench/edges_bench [add N...] [doctor N...]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/tools/lumbrath.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;
using vorn::Json;
using vorn::utils::Utils;

// Addresses of their own here: 10.20.0.1 on, the last octet never 0.
std::string edge_address(int i) {
  return "10.20." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
}

// An empty filter and no sets, files or snippets of an earlier run.
void fresh_node() {
  vorn::run({"iptables", "-F", "INPUT"}, quiet());
  vorn::run({"ipset", "destroy"}, quiet());
  for (const char* dir : {"/etc/nginx/doctor-upstreams", "/etc/nginx/doctor-locations"}) fs::remove_all(dir);
  fs::create_directories("/usr/local/etc/vorn");
  write_file(Utils::edges, "[]");
  write_file(Utils::ipsetlist, R"({"list": []})");
}

void add_edges(int n) {
  Silenced silenced(true);
  for (int i = 0; i < n; ++i) {
    vorn::models::AddEdge edge;
    edge.host = edge_address(i);
    edge.port = "8080";
    edge.name = "e" + std::to_string(i);
    vorn::controllers::EdgesController("origin", nullptr).add_edge_method(edge);
  }
}

// A fresh node with n listed edges, as the doctor finds them.
void doctor_node(int n) {
  fresh_node();
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", "0a1b2c3d"}, {"group", nullptr}, {"description", nullptr}, {"label", nullptr},
                    {"host", edge_address(i)}, {"port", 8080}, {"name", "e" + std::to_string(i)}});
  write_file(Utils::edges, vorn::dump_indented(list, 4));
}

void doctor() {
  Silenced silenced(true);
  vorn::tools::EdgeDoctor("origin").update_doctor_location();
}

// The operation against the floor of the lines it ran; `set_up` before each.
template <class SetUp, class Operation>
void compare(const char* what, int n, int pairs, Recorder& recorder, SetUp set_up, Operation operation) {
  set_up();
  const std::vector<Line> lines = recorder.record(operation);
  const Comparison c = compare_paired(
      pairs,
      [&] {
        set_up();
        Stopwatch watch;
        operation();
        return watch.elapsed();
      },
      [&] {
        set_up();
        return floor_of(lines);
      });
  print_row("%-6s N=%5d  %6zu tool runs  operation %s s (own CPU %s s)  floor %s s (own CPU %s s)  "
            "ratio %s  (%d pairs: median [lowest..highest])\n",
            what, n, lines.size(), shown(c.operation.wall, 3).c_str(), shown(c.operation.cpu, 3).c_str(),
            shown(c.floor.wall, 3).c_str(), shown(c.floor.cpu, 3).c_str(), shown(c.ratio, 3).c_str(), c.pairs);
  print_devices(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "edges_bench changes the node's sets, rules and files: run it inside the sandbox\n");
    return 125;
  }
  std::vector<int> adds, doctors;
  std::vector<int>* into = &adds;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "add") into = &adds;
    else if (word == "doctor") into = &doctors;
    else into->push_back(std::atoi(argv[i]));
  }
  if (adds.empty() && doctors.empty()) {
    adds = {100, 300};
    doctors = {250, 500, 1000};
  }

  const std::string noop_dir = (fs::temp_directory_path() / "bench-noop").string();
  fs::create_directories(noop_dir);
  fs::remove(noop_dir + "/nginx");
  fs::create_symlink("/bin/true", noop_dir + "/nginx");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (noop_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  Utils::edges = "/usr/local/etc/qor/edges-bench.json";

  Recorder recorder;
  const int pairs = pairs_or(3);
  for (int n : adds) compare("add", n, pairs, recorder, fresh_node, [n] { add_edges(n); });
  for (int n : doctors) compare("doctor", n, pairs, recorder, [n] { doctor_node(n); }, doctor);
  fresh_node();
  return 0;
}
