// Edge management beside the bare time of the tool runs it makes.
//
//   add N:    N edges added one by one through EdgesController (distinct
//             addresses, one port), snippets and reload included. Each
//             addition re-adds every stored edge to the set, so the tool runs
//             grow as N squared by design.
//   doctor N: the edge doctor's batch over N listed edges; its tool runs are
//             one configuration test and one reload.
//
// The bare time runs the same command lines, one after the other, with the
// same output handling. Beside each wall time stands the CPU time of this
// process alone (its children not counted), which the machine's load
// hardly moves. ipset, iptables and iptables-save are the real ones;
// nginx is a no-op stand-in (/bin/true), as no nginx master runs here.
//
// Changes the sets, the rules and the files at the node's fixed paths, so it
// runs only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/edges_bench [add N...] [doctor N...]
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

vorn::RunOptions captured() {
  vorn::RunOptions options;
  options.out = vorn::Stream::capture;
  options.err = vorn::Stream::capture;
  return options;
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

// Standard output and error of the operations go to /dev/null while timed.
template <class F>
Times timed_silently(F body) {
  Silenced silenced(true);
  Stopwatch watch;
  body();
  return watch.elapsed();
}

Times add_operation(int n) {
  fresh_node();
  return timed_silently([n] {
    for (int i = 0; i < n; ++i) {
      vorn::models::AddEdge edge;
      edge.host = edge_address(i);
      edge.port = "8080";
      edge.name = "e" + std::to_string(i);
      vorn::controllers::EdgesController("origin", nullptr).add_edge_method(edge);
    }
  });
}

// The command lines that adding edge k (0-based) runs, in order.
Times add_bare(int n) {
  fresh_node();
  return timed_silently([n] {
    for (int k = 0; k < n; ++k) {
      vorn::run({"ipset", "create", "edges", "-exist", "hash:net", "hashsize", "1024", "family", "inet"});
      vorn::run({"ipset", "-A", "edges", edge_address(k)});
      vorn::run({"iptables", "-nvL", "-t", "filter", "--line-numbers"}, captured());
      if (k == 0)
        vorn::run({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "edges", "src", "--dport",
                   "8080", "-m", "comment", "--comment", "vorn", "-j", "ACCEPT"},
                  captured());
      vorn::run({"nginx", "-t"}, captured());
      vorn::run({"nginx", "-s", "reload"}, captured());
      vorn::run({"iptables-save"}, captured());
      vorn::run({"iptables-save"}, captured());
      vorn::run({"ipset", "save"}, captured());
      for (int i = 0; i <= k; ++i) {
        vorn::run({"ipset", "create", "edges", "hash:net", "-exist"});
        vorn::run({"ipset", "add", "edges", edge_address(i), "-exist"});
      }
    }
  });
}

Times doctor_operation(int n) {
  fresh_node();
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", "0a1b2c3d"}, {"group", nullptr}, {"description", nullptr}, {"label", nullptr},
                    {"host", edge_address(i)}, {"port", 8080}, {"name", "e" + std::to_string(i)}});
  write_file(Utils::edges, vorn::dump_indented(list, 4));
  return timed_silently([] { vorn::tools::EdgeDoctor("origin").update_doctor_location(); });
}

Times doctor_bare() {
  return timed_silently([] {
    vorn::run({"nginx", "-t"}, captured());
    vorn::run({"nginx", "-s", "reload"}, captured());
  });
}

void report(const char* what, int n, Times operation, Times bare) {
  print_row("%-6s N=%5d  operation %9.3f s (own CPU %7.3f s)  bare tool runs %9.3f s (own CPU %7.3f s)  "
            "ratio %6.3f\n",
            what, n, operation.wall, operation.cpu, bare.wall, bare.cpu, operation.wall / bare.wall);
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

  for (int n : adds) report("add", n, add_operation(n), add_bare(n));
  for (int n : doctors) report("doctor", n, doctor_operation(n), doctor_bare());
  fresh_node();
  return 0;
}
