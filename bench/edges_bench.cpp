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
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/tools/lumbrath.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::Json;
using vorn::utils::Utils;
using Clock = std::chrono::steady_clock;

bool in_sandbox() {
  const char* flag = std::getenv("VORN_SANDBOX");
  const char* host_net = std::getenv("VORN_SANDBOX_HOST_NET");
  if (!flag || std::string(flag) != "1" || !host_net) return false;
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/net", ec).string() != host_net && !ec;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string address(int i) { return "10.20." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process alone (user and system), without its children:
// the operation's own work, whatever the load of the machine.
double own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0, cpu = 0;
};

vorn::RunOptions quiet() {
  vorn::RunOptions options;
  options.out = vorn::Stream::discard;
  options.err = vorn::Stream::discard;
  return options;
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
  write(Utils::edges, "[]");
  write(Utils::ipsetlist, R"({"list": []})");
}

// Standard output and error of the operations go to /dev/null while timed.
template <class F>
Timing timed_silently(F body) {
  std::fflush(stdout);
  int out = ::dup(1), err = ::dup(2);
  FILE* null = std::fopen("/dev/null", "w");
  ::dup2(::fileno(null), 1);
  ::dup2(::fileno(null), 2);
  auto start = Clock::now();
  double cpu = own_cpu();
  body();
  Timing took{seconds_since(start), own_cpu() - cpu};
  std::fflush(stdout);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  std::fclose(null);
  return took;
}

Timing add_operation(int n) {
  fresh_node();
  return timed_silently([n] {
    for (int i = 0; i < n; ++i) {
      vorn::models::AddEdge edge;
      edge.host = address(i);
      edge.port = "8080";
      edge.name = "e" + std::to_string(i);
      vorn::controllers::EdgesController("origin", nullptr).add_edge_method(edge);
    }
  });
}

// The command lines that adding edge k (0-based) runs, in order.
Timing add_bare(int n) {
  fresh_node();
  return timed_silently([n] {
    for (int k = 0; k < n; ++k) {
      vorn::run({"ipset", "create", "edges", "-exist", "hash:net", "hashsize", "1024", "family", "inet"});
      vorn::run({"ipset", "-A", "edges", address(k)});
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
        vorn::run({"ipset", "add", "edges", address(i), "-exist"});
      }
    }
  });
}

Timing doctor_operation(int n) {
  fresh_node();
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", "0a1b2c3d"}, {"group", nullptr}, {"description", nullptr}, {"label", nullptr},
                    {"host", address(i)}, {"port", 8080}, {"name", "e" + std::to_string(i)}});
  write(Utils::edges, vorn::dump_indented(list, 4));
  return timed_silently([] { vorn::tools::EdgeDoctor("origin").update_doctor_location(); });
}

Timing doctor_bare() {
  return timed_silently([] {
    vorn::run({"nginx", "-t"}, captured());
    vorn::run({"nginx", "-s", "reload"}, captured());
  });
}

void report(const char* what, int n, Timing operation, Timing bare) {
  std::printf("%-6s N=%5d  operation %9.3f s (own CPU %7.3f s)  bare tool runs %9.3f s (own CPU %7.3f s)  "
              "ratio %6.3f\n",
              what, n, operation.wall, operation.cpu, bare.wall, bare.cpu, operation.wall / bare.wall);
  std::fflush(stdout);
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
