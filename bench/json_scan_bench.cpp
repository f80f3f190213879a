// The list tests and the one-line writer on a peer list of N records, by
// this process's own CPU time (no tool is run, no file is touched):
//  - the duplicate-host test of a peer admission (a host that no record
//    holds, so every record is looked at), through the full parse and a
//    walk of the tree, and through ListScan, on bytes that changed since
//    the last read and on the same bytes read again (answered by the scan
//    that a ScanMemo kept);
//  - the "another edge uses this address" test of the edge doctor, both ways;
//  - the one-line writer on the parsed list, beside the layout written
//    through the library for every key and scalar (the former writer).
// Each figure is the median of the runs (VORN_BENCH_RUNS, 15 by default).
//   build/bench/json_scan_bench [N...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/reference_one_line.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/json_scan.hpp"

namespace {

using namespace vorn::bench;
using vorn::Json;
using vorn::ListScan;
using vorn::test::reference_one_line;

// A peer list as the admissions write it, one line, a few records with
// awkward texts among them.
std::string peer_list(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    Json record = Json::object();
    record["oid"] = std::to_string(i);
    record["name"] = i % 97 == 0 ? "Pra\xc3\xa7" "a \"central\"" : "peer " + std::to_string(i);
    record["ips"] = Json::array({address(i)});
    record["host"] = "peer" + std::to_string(i) + ".example";
    record["port"] = 8080;
    record["peering"] = "WAITING_PEER";
    record["token"] = std::string(40, static_cast<char>('a' + i % 26));
    record["network_protocol"] = "tcp";
    list.push_back(record);
  }
  return vorn::dump_one_line(list);
}

int runs() {
  const char* text = std::getenv("VORN_BENCH_RUNS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 15;
}

// Median own CPU seconds of one call of `step`.
double median_cpu(const std::function<void()>& step) {
  std::vector<double> times;
  for (int r = 0; r < runs(); ++r) {
    const double start = own_cpu_seconds();
    step();
    times.push_back(own_cpu_seconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  std::printf("%-8s %-34s %12s %12s %8s\n", "N", "test", "before ms", "after ms", "ratio");
  for (int n : sizes_from(argc, argv, {1000, 10000})) {
    const std::string text = peer_list(n);
    const Json absent_host = "nobody.example";
    const std::string path = "/usr/local/etc/qor/peers.json";

    // The admission's duplicate-host test, every record walked.
    const double admission_tree = median_cpu([&] {
      const Json list = vorn::parse_json(text, path);
      bool duplicate = false;
      for (const Json& record : list)
        if (record.at("host") == absent_host) duplicate = true;
      sink = duplicate;
    });
    // A scan of bytes read for the first time (or changed since the last read).
    const double admission_scan = median_cpu([&] {
      const ListScan list(text, path, {"host"});
      sink = static_cast<std::size_t>(list.find_first("host", absent_host).kind);
    });
    // The same bytes read again: the kept scan answers.
    vorn::ScanMemo memo;
    const ListScan first_read = memo.scan(text, path, {"host"});
    const double admission_again = median_cpu([&] {
      const ListScan list = memo.scan(text, path, {"host"});
      sink = static_cast<std::size_t>(list.find_first("host", absent_host).kind);
    });

    // The doctor's address test (on the records' "host"): one that a record holds, under
    // the record's own name (so every record is looked at).
    const Json ip = "peer" + std::to_string(n / 2) + ".example";
    const Json own_name = "peer " + std::to_string(n / 2);
    const double doctor_tree = median_cpu([&] {
      const Json edges = vorn::parse_json(text, path);
      bool used = false;
      for (const Json& entry : edges) {
        if (!entry.is_object()) continue;
        auto host = entry.find("host");
        if (host == entry.end() || *host != ip) continue;
        auto other = entry.find("name");
        if ((other == entry.end() ? Json(nullptr) : *other) != own_name) used = true;
      }
      sink = used;
    });
    const double doctor_scan = median_cpu([&] {
      const ListScan edges(text, path, {"host", "name"});
      bool used = false;
      for (std::size_t i = 0; i < edges.size(); ++i) {
        if (!edges.is_object(i) || !edges.equals(i, "host", ip, ListScan::Absent::skipped)) continue;
        if (!edges.equals(i, "name", own_name, ListScan::Absent::as_null)) used = true;
      }
      sink = used;
    });

    // The one-line writer.
    const Json list = vorn::parse_json(text, path);
    std::string before, after;
    const double writer_before = median_cpu([&] {
      before.clear();
      reference_one_line(list, before);
    });
    const double writer_after = median_cpu([&] { after = vorn::dump_one_line(list); });
    if (before != after) {
      std::fprintf(stderr, "json_scan_bench: the writers differ at N=%d\n", n);
      return 1;
    }

    auto line = [n](const char* what, double a, double b) {
      std::printf("%-8d %-34s %12.3f %12.3f %8.2f\n", n, what, a * 1e3, b * 1e3, a / b);
    };
    line("admission duplicate-host test", admission_tree, admission_scan);
    line("the same, the same bytes again", admission_tree, admission_again);
    line("doctor address-in-use test", doctor_tree, doctor_scan);
    line("one-line writer", writer_before, writer_after);
    std::printf("%-8d %-34s %12zu bytes\n", n, "peer list", text.size());
  }
  return 0;
}
