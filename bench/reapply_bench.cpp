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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/kelbrin.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::Json;
using vorn::utils::ModePair;
using vorn::utils::Utils;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTools = {"ipset", "iptables", "iptables-save", "iptables-restore", "sh"};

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

std::string address(int block, int i) {
  return "10." + std::to_string(block) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

vorn::RunOptions quiet() {
  vorn::RunOptions options;
  options.out = vorn::Stream::discard;
  options.err = vorn::Stream::discard;
  return options;
}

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
  write(Utils::edges, vorn::dump_indented(edges, 4));
  write(Utils::peers, vorn::dump_indented(peers, 2));
  write(Utils::ipsetlist, R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []}]})");
  vorn::run({"ipset", "create", "edges", "hash:net"}, quiet());
  vorn::run({"ipset", "create", "peers", "hash:net"}, quiet());
  std::string restore = "create edges hash:net -exist\ncreate peers hash:net -exist\n";
  for (int i = 0; i < n; ++i) restore += "add edges " + address(1, i) + "\nadd peers " + address(2, i) + "\n";
  write("/run/vorn-bench-sets", restore);
  vorn::run({"ipset", "restore", "-file", "/run/vorn-bench-sets"}, quiet());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
    write(dir + "/" + tool, "#!/bin/sh\nprintf '%s\\0' \"$#\" " + tool + " \"$@\" >> " + log + "\nexec " + path +
                                " \"$@\"\n");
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

// Processor time of this process alone (the tools it starts not included).
double own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double last_own_cpu = 0;

double run_reapply() {
  auto loader = vorn::utils::LoadEdgesAndPeers::create(ModePair{"origin", ""});
  const double cpu = own_cpu();
  auto start = Clock::now();
  loader->kelbrin(ModePair{"origin", ""});
  last_own_cpu = own_cpu() - cpu;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_sandbox()) {
    std::fprintf(stderr, "reapply_bench changes the node's sets, rules and files: run it inside the sandbox\n");
    return 125;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 300, 1000};

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  const std::string dir = (fs::temp_directory_path() / "bench-recorders").string();
  const std::string log = dir + ".log";
  make_recorders(dir, log);
  // The operation prints a line per record; keep the figures readable.
  std::FILE* saved = ::fdopen(::dup(1), "w");
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  for (int n : sizes) {
    set_up(n);
    fs::remove(log);
    ::setenv("PATH", (dir + ":" + path).c_str(), 1);
    run_reapply();
    ::setenv("PATH", path.c_str(), 1);
    const auto calls = read_calls(log);

    // The best of three of each, so that a busy machine blurs them less.
    double operation = 1e9, bare = 1e9, cpu = 1e9;
    for (int round = 0; round < 3; ++round) {
      set_up(n);
      operation = std::min(operation, run_reapply());
      cpu = std::min(cpu, last_own_cpu);
      set_up(n);
      auto start = Clock::now();
      for (const auto& call : calls) vorn::run(call, quiet());
      bare = std::min(bare, seconds_since(start));
    }

    std::fprintf(saved,
                 "N=%5d edges and %5d peers  reapply %8.3f s  bare %6zu tool runs %8.3f s  ratio %.3f  "
                 "own work %+7.3f s  own processor time %7.3f s\n",
                 n, n, operation, calls.size(), bare, operation / bare, operation - bare, cpu);
    std::fflush(saved);
  }
  return 0;
}
