// What the edge management tests share: the nginx snippet files as they
// should be, the edge list and the INPUT rules read back, and the fixture
// of an edge test (snippet directories emptied, a fake nginx that answers
// every call with success, optionally an edge list of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::test {

// What the save after an edge change prints on a node without tagged rules.
inline const std::string kSavedWithoutRules =
    "[INFO] Nenhuma regras default encontrada\n"
    "[INFO] Nenhuma regras customizadas encontrada\n"
    "[INFO] Regras salvas com sucesso\n"
    "[INFO] IPSets salvos em ipset.sets\n";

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

// An edge test: the sandbox with the snippet directories emptied and a
// quiet fake nginx in tools_ (unless Nginx::real), and, with EdgeList::own,
// an edge list path of the test's own ("edges-TEST.json": the id completion
// runs once per path and process), put back afterwards.
class EdgeTest : public SandboxTest {
 protected:
  enum class EdgeList { shared, own };
  enum class Nginx { fake, real };
  explicit EdgeTest(EdgeList list = EdgeList::shared, Nginx nginx = Nginx::fake) : list_(list), nginx_(nginx) {}

  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<FakeTools> tools_;

 private:
  EdgeList list_;
  Nginx nginx_;
  std::optional<std::string> saved_edges_;
};

}  // namespace vorn::test
