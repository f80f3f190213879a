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
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn/base/process.hpp"
#include "vorn/controllers/regular/hovrand.hpp"
#include "vorn/utils/brambel.hpp"

namespace {

namespace fs = std::filesystem;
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

std::string address(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

vorn::RunOptions quiet() {
  vorn::RunOptions options;
  options.out = vorn::Stream::discard;
  options.err = vorn::Stream::discard;
  return options;
}

// An empty filter and no peers set, as on a fresh node.
void fresh_node() {
  vorn::run({"iptables", "-F", "INPUT"}, quiet());
  vorn::run({"ipset", "destroy", "peers"}, quiet());
  write(Utils::peers, "[]");
  fs::create_directories(Utils::base_path);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process alone (the tools it starts not counted): what
// the operation itself costs beside the tools, however loaded the machine.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
  double wall, cpu;
};

Cost time_admissions(int n) {
  fresh_node();
  vorn::controllers::regular::RegularPeersController peers(vorn::utils::ModePair{"origin", "10.0.0.1"}, nullptr);
  const double cpu = own_cpu_seconds();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    vorn::models::AddPeer aps{.oid = std::to_string(i), .name = "peer", .ips = std::vector<std::string>{address(i)},
                              .host = "peer" + std::to_string(i) + ".example", .port = "8080"};
    peers.add_peer_method(aps);
  }
  return {seconds_since(start), own_cpu_seconds() - cpu};
}

Cost time_bare(int n) {
  fresh_node();
  vorn::RunOptions listing;
  listing.out = vorn::Stream::capture;
  const double cpu = own_cpu_seconds();
  auto start = Clock::now();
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
  return {seconds_since(start), own_cpu_seconds() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "peer_admission_bench: run it inside the sandbox (tests/sandbox/run-in-sandbox.sh)\n");
    return 125;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  // The registrations print the save's lines; they go to /dev/null here.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  for (int n : sizes) {
    ::dup2(null, 1);
    // Each measured twice, in turns, and the faster run kept: the machine's
    // other load only ever adds time.
    Cost bare = time_bare(n);
    Cost operation = time_admissions(n);
    Cost bare2 = time_bare(n);
    Cost operation2 = time_admissions(n);
    if (bare2.wall < bare.wall) bare = bare2;
    if (operation2.wall < operation.wall) operation = operation2;
    ::dup2(saved, 1);
    std::printf("N=%5d  add_peer_method %7.2f ms/peer (own CPU %5.2f)  bare tool runs %7.2f ms/peer (own CPU %5.2f)"
                "  wall ratio %.3f\n",
                n, operation.wall * 1000 / n, operation.cpu * 1000 / n, bare.wall * 1000 / n, bare.cpu * 1000 / n,
                operation.wall / bare.wall);
    std::fflush(stdout);
  }
  return 0;
}
