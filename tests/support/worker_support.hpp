// What the workers' tests share: a sandbox with the node's documents, set
// members and port rules read back from the real tools, and stored records.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/live_filter.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/reporting.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::test {

inline void fill_set(const std::string& set, const std::vector<std::string>& members) {
  run_capture({"ipset", "create", set, "hash:net", "-exist"});
  for (const auto& member : members) run_capture({"ipset", "add", set, member, "-exist"});
}

// The INPUT rules that iptables-save lists with "--dport", as "SET PORT".
inline std::vector<std::string> port_rules() {
  std::istringstream lines(run_capture({"iptables-save", "-t", "filter"}));
  std::vector<std::string> rules;
  for (std::string line; std::getline(lines, line);) {
    auto set = line.find("--match-set ");
    auto port = line.find("--dport ");
    if (line.rfind("-A INPUT", 0) != 0 || set == std::string::npos || port == std::string::npos) continue;
    std::string name = line.substr(set + 12, line.find(' ', set + 12) - set - 12);
    std::string number = line.substr(port + 8, line.find(' ', port + 8) - port - 8);
    rules.push_back(name + " " + number);
  }
  return rules;
}

// An edge list entry as edge management stores it.
inline Json stored_edge(const std::string& id, const std::string& name, const std::string& host, int port) {
  Json record = Json::object();
  record["id"] = id;
  record["group"] = nullptr;
  record["description"] = nullptr;
  record["label"] = nullptr;
  record["host"] = host;
  record["port"] = port;
  record["name"] = name;
  return record;
}

// A peer list entry as the peers controllers store it.
inline Json stored_peer(const std::string& host, const Json& ips, const Json& port = 7000) {
  Json record = Json::object();
  record["oid"] = 1;
  record["name"] = "peer " + host;
  record["ips"] = ips;
  record["host"] = host;
  record["port"] = port;
  record["peering"] = "full";
  record["token"] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123";
  record["network_protocol"] = "tcp";
  return record;
}

// The sandbox with the default set-configuration document holding an
// "edges" and a "peers" group, the log directory, and a fixed clock: the
// fifth of March 2026 at 07:04, local time being UTC.
class WorkerTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    write_text(utils::Utils::ipsetlist,
               R"({"list": [{"name": "edges", "type": "hash:net", "values": [], "ssh": []},)"
               R"( {"name": "peers", "type": "hash:net", "values": [], "ssh": []}]})");
    std::filesystem::remove_all(utils::Utils::logpath);
    std::filesystem::create_directories(utils::Utils::logpath);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm moment{};
    moment.tm_year = 2026 - 1900;
    moment.tm_mon = 2;
    moment.tm_mday = 5;
    moment.tm_hour = 7;
    moment.tm_min = 4;
    const std::time_t fixed = ::timegm(&moment);
    set_clock([fixed] { return fixed; });
  }
  void TearDown() override { set_clock({}); }
};

}  // namespace vorn::test
