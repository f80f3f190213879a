// Helpers shared by the edge management tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/console.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::test {

// What a piece of code writes to standard output and to standard error.
struct Output {
  std::string out, err;
};

// Standard error goes to a temporary file around the standard-output capture.
inline Output capture_output(const std::function<void()>& body) {
  Output output;
  flush_standard_streams();
  std::FILE* err = std::tmpfile();
  int saved = ::dup(2);
  ::dup2(::fileno(err), 2);
  auto restore = [&] {
    ::dup2(saved, 2);
    ::close(saved);
  };
  try {
    output.out = capture_stdout(body);
  } catch (...) {
    restore();
    std::fclose(err);
    throw;
  }
  restore();
  std::rewind(err);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) output.err.append(buffer, n);
  std::fclose(err);
  return output;
}

inline const std::string kUpDir = "/etc/nginx/doctor-upstreams";
inline const std::string kLocDir = "/etc/nginx/doctor-locations";

inline std::string upstream_file(const std::string& ip) { return kUpDir + "/upstream-" + ip + ".conf"; }
inline std::string location_file(const std::string& name) { return kLocDir + "/" + name + ".conf"; }
inline std::string upstream_of(const std::string& ip) {
  std::string safe = ip;
  for (char& c : safe)
    if (c == '.') c = '_';
  return "upstream edge_" + safe + " {\n    server " + ip + ":1701;\n}\n";
}
inline std::string location_of(const std::string& name, const std::string& ip) {
  std::string safe = ip;
  for (char& c : safe)
    if (c == '.') c = '_';
  return "location /edge/" + name + "/ {\n    proxy_pass http://edge_" + safe + "/wexla/doctor;\n}\n";
}

inline bool present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The sandbox's nginx snippet directories, emptied.
inline void clear_snippets() {
  std::filesystem::remove_all(kUpDir);
  std::filesystem::remove_all(kLocDir);
}

// The edge list file as records.
inline Json edge_list() { return parse_json(read_text(utils::Utils::edges), "edge list"); }

// Members of an ipset set, in the listing's order; empty when it has none.
inline std::vector<std::string> set_members(const std::string& set) {
  auto listing = run_program({"/usr/sbin/ipset", "list", set});
  std::vector<std::string> members;
  auto at = listing.out.find("Members:\n");
  if (at == std::string::npos) return members;
  std::string rest = listing.out.substr(at + 9);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) members.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return members;
}

// The INPUT rules as "iptables -S INPUT" prints them, without the policy.
inline std::vector<std::string> input_rules() {
  auto text = run_capture({"/usr/sbin/iptables", "-S", "INPUT"});
  std::vector<std::string> rules;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind("-A ", 0) == 0) rules.push_back(line);
    start = end + 1;
  }
  return rules;
}

inline std::string edge_port_rule(int port) {
  return "-A INPUT -p tcp -m set --match-set edges src -m tcp --dport " + std::to_string(port) +
         " -m comment --comment vorn -j ACCEPT";
}

// A fake "nginx" that answers every call with success, so that tests of the
// edge requests see its calls without a running nginx.
inline void quiet_nginx(FakeTools& tools) { tools.add("nginx"); }

using Calls = std::vector<std::vector<std::string>>;
inline const Calls kOneReload{{"-t"}, {"-s", "reload"}};

}  // namespace vorn::test
