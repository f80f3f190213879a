#include <gtest/gtest.h>

#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using test::run_program;
using utils::Utils;

std::string last_line(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

class Host : public test::SandboxTest {
 protected:
  void SetUp() override {
    test::SandboxTest::SetUp();
    test::write_text(Utils::engine, "a: 1\nb: 2\nmode: origin\norigin: 10.0.0.1\nvod: null\nz: 3\n");
  }
  test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return run_program(args);
  }
};

TEST_F(Host, PrintsResultAsJsonOnTheLastLine) {
  auto r = host({"mode"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(last_line(r.out), R"(["origin", "10.0.0.1"])");
  r = host({"firewall-status"});
  EXPECT_EQ(r.out, "status-off\nfalse\n");
  r = host({"rules", "add", R"({"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "", "srcport": "",
                              "iout": "", "dst": "", "dstport": 8080})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out), R"("success")");
  r = host({"rules", "one", "1"});
  Json row = Json::parse(last_line(r.out));
  EXPECT_EQ(row["dstport"], "8080");
  EXPECT_EQ(last_line(host({"rules", "one", "7"}).out), "null");
}

TEST_F(Host, ToolOutputThatIsNotUtf8StillPrintsAsJson) {
  test::FakeTools fakes;
  fakes.add("iptables", "", "bad \xff byte\n", 2);
  auto r = host({"rules", "add", R"({"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "", "srcport": "",
                              "iout": "", "dst": "", "dstport": ""})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out), R"("Erro ao adicionar regra: bad \ufffd byte")");
}

TEST_F(Host, ReturnedFailurePrintsAsErrorObject) {
  test::FakeTools fakes;
  fakes.add("iptables-save", "", "", 1);
  auto r = host({"rules", "save"});
  EXPECT_EQ(r.status, 0);
  Json result = Json::parse(last_line(r.out));
  ASSERT_TRUE(result.contains("error")) << r.out;
  EXPECT_NE(result["error"].get<std::string>().find("iptables-save"), std::string::npos);
}

TEST_F(Host, ValidationFailureIs422WithExitTwo) {
  auto r = host({"rules", "add", R"({"target": "ACCEPT"})"});
  EXPECT_EQ(r.status, 2);
  Json result = Json::parse(last_line(r.out));
  EXPECT_EQ(result["status"], 422);
  EXPECT_NE(result["detail"].get<std::string>().find("protocol"), std::string::npos);
  EXPECT_EQ(host({"rules", "add", "{not json"}).status, 2);
}

TEST_F(Host, ThrownFailureGoesToStandardErrorWithExitOne) {
  test::FakeTools fakes;
  fakes.add("iptables", "", "", 3);
  auto r = host({"rules", "tables"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("iptables"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3"), std::string::npos);
}

TEST_F(Host, UnknownCommandOrMissingArgumentShowsUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"nope"}, {"rules", "add"}, {"mode", "extra"}, {}}) {
    auto r = host(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: vorn-host"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn
