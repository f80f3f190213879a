// Re-application of N edges and N peers (LoadEdgesAndPeers::kelbrin on a
// regular node) beside the bare time of the same tool runs. The tool runs are
// first recorded, with wrappers on PATH that log each argument list and hand
// on to the real program; the state is then set up afresh, the operation
// timed without wrappers, the state set up again and the recorded argument
// lists run one after the other without anything else. The difference is the
// operation's own work: reading and parsing the lists, building records and
// controllers, rewriting the set-configuration document.
//
// Changes the sets, the filter and the files at the node's fixed paths, so it
// runs only inside the sandbox:
//   tests/sandbox/run-in-sandbox.sh build/bench/reapply_bench [N...]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::bench;
using vorn::Json;
using vorn::utils::ModePair;
using vorn::utils::Utils;

const std::vector<std::string> kTools = {"ipset", "iptables", "iptables-save", "iptables-restore", "sh"};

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

// Wrappers that log "COUNT\0PROGRAM\0ARG\0..." for each call, then run the
// real program.
std::string make_recorders(const std::string& dir, const std::string& log) {
  fs::create_directories(dir);
  for (const auto& tool : kTools) {
    auto real = vorn::run({"sh", "-c", "command -v " + tool}, [] {
      vorn::RunOptions o;
      o.out = vorn::Stream::capture;
      return o;
    }());
    std::string path = real.out.substr(0, real.out.find('\n'));
    write_file(dir + "/" + tool, "#!/bin/sh\nprintf '%s\\0' \"$#\" " + tool + " \"$@\" >> " + log + "\nexec " +
                                     path + " \"$@\"\n");
    ::chmod((dir + "/" + tool).c_str(), 0755);
  }
  return dir;
}

std::vector<std::vector<std::string>> read_calls(const std::string& log) {
  std::ifstream in(log, std::ios::binary);
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> fields;
  for (std::size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i < fields.size();) {
    std::size_t count = std::stoul(fields[i]);
    calls.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       fields.begin() + static_cast<std::ptrdiff_t>(i + 2 + count));
    i += 2 + count;
  }
  return calls;
}

Times run_reapply() {
  auto loader = vorn::utils::LoadEdgesAndPeers::create(ModePair{"origin", ""});
  Stopwatch watch;
  loader->kelbrin(ModePair{"origin", ""});
  return watch.elapsed();
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "reapply_bench changes the node's sets, rules and files: run it inside the sandbox\n");
    return 125;
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  const std::string dir = (fs::temp_directory_path() / "bench-recorders").string();
  const std::string log = dir + ".log";
  make_recorders(dir, log);

  for (int n : sizes_from(argc, argv, {100, 300, 1000})) {
    std::vector<std::vector<std::string>> calls;
    double operation = 1e9, bare = 1e9, cpu = 1e9;
    {
      // The operation prints a line per record; keep the figures readable.
      Silenced silenced;
      set_up(n);
      fs::remove(log);
      ::setenv("PATH", (dir + ":" + path).c_str(), 1);
      run_reapply();
      ::setenv("PATH", path.c_str(), 1);
      calls = read_calls(log);

      // The best of three of each, so that a busy machine blurs them less.
      for (int round = 0; round < 3; ++round) {
        set_up(n);
        const Times reapply = run_reapply();
        operation = std::min(operation, reapply.wall);
        cpu = std::min(cpu, reapply.cpu);
        set_up(n);
        bare = std::min(bare, time_lines(calls, quiet()).wall);
      }
    }

    print_row("N=%5d edges and %5d peers  reapply %8.3f s  bare %6zu tool runs %8.3f s  ratio %.3f  "
              "own work %+7.3f s  own processor time %7.3f s\n",
              n, n, operation, calls.size(), bare, operation / bare, operation - bare, cpu);
  }
  return 0;
}
