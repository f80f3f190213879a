#include "vorn/controllers/fenwold.hpp"

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/files.hpp"

namespace vorn::controllers {
namespace {

using test::capture_stdout;
using test::read_text;
using test::run_capture;
using test::write_text;
using utils::ModePair;
using utils::Utils;

// An engine file as the streaming engine writes it (more than five lines).
void write_engine(const std::string& path, const std::string& mode, const std::string& origin,
                  const std::string& vod) {
  write_text(path, "# engine\nname: node1\nmode: " + mode + "\norigin: " + origin + "\nvod: " + vod +
                       "\nport: 1935\n");
}

const char* kOriginDocument = R"({
  "list": [
    {"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "ops", "type": "hash:net", "values": ["10.9.0.0/24"], "ssh": [{"dstport": 9000, "target": "ACCEPT", "protocol": "tcp"}]}
  ]
})";

std::string members(const std::string& set) {
  std::string listing = run_capture({"ipset", "list", set});
  return listing.substr(listing.find("Members:") + 9);
}

bool set_exists(const std::string& set) { return test::run_program({"ipset", "list", set}).status == 0; }

class RuleTemplate : public test::SandboxTest {
 protected:
  std::string load(const ModePair& mode, std::optional<Failure>* failure = nullptr) {
    BaseController controller(mode, nullptr);
    return capture_stdout([&] {
      auto result = controller.load();
      if (failure) *failure = result;
    });
  }
};

TEST_F(RuleTemplate, LoadOnOriginBuildsTemplateSetsAndDocument) {
  write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
  write_text(Utils::ipsetlist, kOriginDocument);
  std::optional<Failure> failure;
  std::string out = load({"origin", "10.0.0.1"}, &failure);
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_NE(out.find("[INFO] Carregando template origin...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Regras padrão para origin aplicadas\n[INFO] VOD adicionada: 10.0.0.2\n"
                     "[INFO] Origin adicionada: 10.0.0.1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] Arquivo user.rules não encontrado\n[SUCCESS] Regras carregadas com sucesso.\n"),
            std::string::npos)
      << out;

  EXPECT_EQ(members("vod"), "10.0.0.2\n");
  EXPECT_EQ(members("origin"), "10.0.0.1\n");
  EXPECT_EQ(members("ops"), "10.9.0.0/24\n");
  std::string rules = run_capture({"iptables-save", "-t", "filter"});
  EXPECT_NE(rules.find(":INPUT DROP"), std::string::npos);
  EXPECT_NE(rules.find(":FORWARD DROP"), std::string::npos);
  EXPECT_NE(rules.find(":OUTPUT ACCEPT"), std::string::npos);
  EXPECT_NE(rules.find("-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT"),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("-A INPUT -p tcp -m set --match-set ops src -m tcp --dport 9000 -m comment --comment "
                       "vorn-default -j ACCEPT"),
            std::string::npos)
      << rules;

  Json doc = read_json_file(Utils::ipsetlist);
  ASSERT_EQ(doc["list"].size(), 4u);
  EXPECT_EQ(doc["list"][2].dump(), R"({"name":"vod","type":"hash:net","values":["10.0.0.2"],"ssh":[]})");
  EXPECT_EQ(doc["list"][3].dump(), R"({"name":"origin","type":"hash:net","values":["10.0.0.1"],"ssh":[]})");
}

TEST_F(RuleTemplate, EachModeReadsItsOwnDocumentAndEngineFile) {
  struct Case {
    std::string mode, engine, document;
  };
  const Case cases[] = {
      {"edge", Utils::engine, Utils::ipset_list_edges},
      {"vod", Utils::enginevod, Utils::vodjson},
  };
  for (const auto& c : cases) {
    test::reset_packet_filter();
    write_engine(c.engine, c.mode, "null", "10.0.0.7");
    write_text(c.document, R"({"list": [{"name": "g)" + c.mode + R"(", "type": "hash:net", "values": ["10.1.1.1"], "ssh": []}]})");
    std::string out = load({c.mode, "null"});
    EXPECT_TRUE(set_exists("g" + c.mode)) << c.mode << out;
    EXPECT_EQ(members("vod"), "10.0.0.7\n") << c.mode;
    EXPECT_FALSE(set_exists("origin")) << c.mode;
    Json doc = read_json_file(c.document);
    EXPECT_EQ(doc["list"].back()["name"], "vod") << c.mode;
  }
}

TEST_F(RuleTemplate, NoAddressValuesAddNothing) {
  for (const char* none : {"null", "127.0.0.1", ""}) {
    test::reset_packet_filter();
    write_engine(Utils::engine, "origin", none, none);
    write_text(Utils::ipsetlist, R"({"list": []})");
    std::string out = load({"origin", none});
    EXPECT_FALSE(set_exists("vod")) << none;
    EXPECT_FALSE(set_exists("origin")) << none;
    EXPECT_EQ(out.find("adicionada"), std::string::npos) << out;
    EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})") << none;
  }
}

TEST_F(RuleTemplate, VodAddressAlreadyInSetLeavesDocumentAlone) {
  write_engine(Utils::engine, "origin", "null", "10.0.0.2");
  write_text(Utils::ipsetlist, R"({"list": []})");
  run_capture({"ipset", "create", "vod", "hash:net"});
  run_capture({"ipset", "add", "vod", "10.0.0.2"});
  std::string out = load({"origin", "null"});
  EXPECT_EQ(out.find("VOD adicionada"), std::string::npos) << out;
  EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})");
}

TEST_F(RuleTemplate, AddressesThatAreNotIpv4NeverReachIpset) {
  write_engine(Utils::engine, "origin", "-exist", "vod.example");
  write_text(Utils::ipsetlist, R"({"list": []})");
  std::optional<Failure> failure;
  std::string out = load({"origin", "-exist"}, &failure);
  EXPECT_FALSE(failure);
  EXPECT_NE(out.find("Endereço IPv4 inválido ignorado: vod.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Endereço IPv4 inválido ignorado: -exist\n"), std::string::npos) << out;
  EXPECT_FALSE(set_exists("vod"));
  EXPECT_FALSE(set_exists("origin"));
  EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})");
}

TEST_F(RuleTemplate, ResetAppliesTemplateAlone) {
  write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
  write_text(Utils::ipsetlist, kOriginDocument);
  BaseController controller(ModePair{"origin", "10.0.0.1"}, nullptr);
  std::string out = capture_stdout([&] { controller.reset(); });
  EXPECT_EQ(out, "Reiniciando regras para modo ORIGIN...\nRegras ORIGIN aplicadas com sucesso.\n");
  EXPECT_FALSE(set_exists("vod"));
  EXPECT_FALSE(set_exists("origin"));
  EXPECT_TRUE(set_exists("ops"));
}

TEST_F(RuleTemplate, PlainModeNameFailsBeforeAnyMessage) {
  BaseController controller(std::string("origin"), nullptr);
  std::string out = capture_stdout([&] {
    EXPECT_THROW(controller.load(), ValidationError);
    EXPECT_THROW(controller.reset(), ValidationError);
  });
  EXPECT_EQ(out, "");
}

TEST_F(RuleTemplate, FailureKindsGiveTheirOwnMessages) {
  write_engine(Utils::engine, "origin", "null", "null");
  {
    test::FakeTools fakes;
    fakes.add("iptables", "", "iptables: refused\n", 4);
    std::optional<Failure> failure;
    std::string out = load({"origin", "null"}, &failure);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is<CommandFailed>());
    EXPECT_NE(out.find("[ERRO] Falha ao carregar: "), std::string::npos) << out;
    EXPECT_EQ(out.find("[SUCCESS]"), std::string::npos);
  }
  write_text(Utils::ipsetlist, "{\"list\": [\"\xff\"]}");
  std::optional<Failure> failure;
  std::string out = load({"origin", "null"}, &failure);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is<DecodeError>());
  EXPECT_NE(out.find("[ERRO] Erro inesperado: "), std::string::npos) << out;
}

TEST_F(RuleTemplate, TemplateCallsRunInOrder) {
  write_engine(Utils::engine, "origin", "null", "null");
  write_text(Utils::ipsetlist, R"({"list": [{"name": "ops", "type": "hash:net", "values": ["10.9.0.1"], "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]}]})");
  test::FakeTools fakes;
  fakes.add("iptables");
  fakes.add("ipset");
  fakes.add("iptables-restore");
  load({"origin", "null"});
  std::vector<std::string> order;
  for (const auto& call : fakes.all_calls()) {
    std::string line;
    for (const auto& arg : call) line += (line.empty() ? "" : " ") + arg;
    order.push_back(line);
  }
  const std::vector<std::string> expected = {
      "iptables -P INPUT ACCEPT", "iptables -P FORWARD ACCEPT", "iptables -P OUTPUT ACCEPT",
      "iptables -F", "iptables -X",
      "ipset create ops hash:net -exist", "ipset add ops 10.9.0.1 -exist",
      "iptables -A INPUT -i lo -m comment --comment vorn-default -j ACCEPT",
      "iptables -A INPUT -m state --state ESTABLISHED,RELATED -m comment --comment vorn-default -j ACCEPT",
      "iptables -A INPUT -p tcp -m set --match-set ops src --dport 80 -m comment --comment vorn-default -j ACCEPT",
      "iptables -P INPUT DROP", "iptables -P FORWARD DROP", "iptables -P OUTPUT ACCEPT"};
  EXPECT_EQ(order, expected);
}

class RuleFiles : public test::SandboxTest {};

TEST_F(RuleFiles, SaveWritesTheRuleFilesAndLoadRestoresUserRules) {
  write_engine(Utils::engine, "origin", "null", "null");
  write_text(Utils::ipsetlist, R"({"list": [{"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]}]})");
  BaseController controller(ModePair{"origin", "null"}, nullptr);
  capture_stdout([&] { controller.load(); });
  models::Iptables rule{.target = "ACCEPT", .protocol = "tcp", .src = "10.5.0.0/16", .dstport = "8080"};
  EXPECT_EQ(controller.add(rule), "success");
  // A port rule of the rule builder carries "vorn" and is saved nowhere.
  capture_stdout([] { Utils::add_rule("ACCEPT", "tcp", "", "10.6.0.1", "", "", "", "81"); });
  EXPECT_FALSE(exists(Utils::userrules));  // adding alone writes no file

  std::string out = capture_stdout([&] { EXPECT_FALSE(controller.save()); });
  EXPECT_EQ(out,
            "[INFO] Regras default salvas em default.rules\n"
            "[INFO] Regras customizadas salvas em user.rules\n"
            "[INFO] Regras salvas com sucesso\n"
            "[INFO] IPSets salvos em ipset.sets\n");
  const std::string defaults =
      "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
      "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n"
      "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT\n";
  const std::string user = "-A INPUT -s 10.5.0.0/16 -p tcp -m tcp --dport 8080 -m comment --comment vorn-user -j ACCEPT\n";
  EXPECT_EQ(read_text(Utils::defaultrules), "*filter\n" + defaults + "COMMIT\n");
  EXPECT_EQ(read_text(Utils::userrules), "*filter\n" + user + "COMMIT\n");
  EXPECT_EQ(read_text(Utils::iptablerules), "*filter\n" + defaults + user + "COMMIT\n");
  EXPECT_TRUE(exists(Utils::ipsetsets));

  capture_stdout([&] { controller.clear(); });
  out = capture_stdout([&] { controller.load(); });
  EXPECT_NE(out.find("[INFO] Regras customizadas carregadas\n"), std::string::npos) << out;
  std::string live = run_capture({"iptables-save", "-t", "filter"});
  EXPECT_NE(live.find(user), std::string::npos) << live;
  EXPECT_EQ(live.find("10.6.0.1"), std::string::npos);
}

TEST_F(RuleFiles, SaveWithoutTaggedRulesWritesEmptyFrames) {
  BaseController controller(ModePair{"origin", ""}, nullptr);
  capture_stdout([&] { EXPECT_FALSE(controller.save()); });
  EXPECT_EQ(read_text(Utils::defaultrules), "*filter\nCOMMIT\n");
  EXPECT_EQ(read_text(Utils::userrules), "*filter\nCOMMIT\n");
  EXPECT_EQ(read_text(Utils::iptablerules), "*filter\nCOMMIT\n");
}

TEST_F(RuleFiles, FailedSaveIsReturnedAndKeepsTheCombinedFile) {
  write_text(Utils::iptablerules, "*filter\nold\nCOMMIT\n");
  test::FakeTools fakes;
  fakes.add("iptables-save", "", "", 1);
  BaseController controller(ModePair{"origin", ""}, nullptr);
  std::optional<Failure> failure;
  std::string out = capture_stdout([&] { failure = controller.save(); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is<CommandFailed>());
  EXPECT_EQ(out.rfind("[ERRO] Falha ao salvar regras: ", 0), 0u) << out;
  EXPECT_EQ(read_text(Utils::iptablerules), "*filter\nold\nCOMMIT\n");
}

TEST_F(RuleFiles, AddRefusedByIptablesAndUnsafeValues) {
  BaseController controller(ModePair{"origin", ""}, nullptr);
  std::string refused = controller.add({.target = "ACCEPT", .protocol = "tcp", .src = "nosuchset"});
  EXPECT_EQ(refused.rfind("Erro ao adicionar regra: ", 0), 0u);
  EXPECT_GT(refused.size(), std::string("Erro ao adicionar regra: ").size());
  EXPECT_EQ(controller.add({.target = "ACCEPT", .protocol = "tcp", .dstport = "--flush"}),
            "Erro ao adicionar regra: valor inválido em dstport");
  EXPECT_EQ(controller.add({.target = "ACCEPT", .protocol = "tcp", .src = "10.0.0.1 -j DROP"}),
            "Erro ao adicionar regra: valor inválido em src");
  EXPECT_EQ(run_capture({"iptables-save", "-t", "filter"}).find("-A INPUT"), std::string::npos);
}

class Listing : public test::SandboxTest {};

TEST_F(Listing, RealListingGivesRowsPerChain) {
  run_capture({"ipset", "create", "peers", "hash:net"});
  run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src", "--dport", "80",
               "-m", "comment", "--comment", "vorn (x) Chain y", "-j", "ACCEPT"});
  run_capture({"iptables", "-A", "INPUT", "-i", "eth9", "-p", "tcp", "--sport", "1024", "--dport", "443", "-j", "DROP"});
  run_capture({"iptables", "-N", "custom"});
  run_capture({"iptables", "-A", "custom", "-p", "udp", "-m", "multiport", "--dports", "53,54", "-j", "ACCEPT"});
  BaseController controller(ModePair{"origin", ""}, nullptr);
  auto rows = controller.getTables();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dict().dump(),
            R"({"num":"1","packets":"0","bytes":"0","target":"ACCEPT","protocol":"6","opt":"--","iin":"-","iout":"-",)"
            R"("src":"peers","dst":"0.0.0.0/0","srcport":"-","dstport":"80","Level":"","Custom":"","Chain":"INPUT"})");
  EXPECT_EQ(rows[1].iin, "eth9");
  EXPECT_EQ(rows[1].srcport, "1024");
  EXPECT_EQ(rows[1].dstport, "443");
  EXPECT_EQ(rows[1].Chain, "INPUT");
  EXPECT_EQ(rows[2].Chain, "custom");
  EXPECT_EQ(rows[2].dstport, "-");

  EXPECT_EQ(controller.one("2")->dstport, "443");
  EXPECT_EQ(controller.one("1")->Chain, "INPUT");  // chain listed first wins
  EXPECT_FALSE(controller.one(""));
  EXPECT_FALSE(controller.one("9"));
}

TEST(ListingText, CommentsCannotShiftRulesIntoAnotherChain) {
  const std::string listing =
      "Chain INPUT (policy DROP 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            /* a (b) Chain X (y) */\n"
      "2        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            match-set edges dst tcp spt:5 dpt:7\n"
      "3        0     0            6    --  *      *       0.0.0.0/0            0.0.0.0/0\n"
      "\n"
      "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "\n"
      "Chain OUTPUT (policy ACCEPT 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1      10K  2M ACCEPT     17   --  *      lo      10.0.0.0/8           0.0.0.0/0            udp dpts:1000:2000\n";
  auto rows = parse_rule_listing(listing);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Chain, "INPUT");
  EXPECT_EQ(rows[1].src, "edges");  // a set on the destination lands in src too
  EXPECT_EQ(rows[1].srcport, "5");
  EXPECT_EQ(rows[1].dstport, "7");
  EXPECT_EQ(rows[2].Chain, "OUTPUT");
  EXPECT_EQ(rows[2].packets, "10K");
  EXPECT_EQ(rows[2].iout, "lo");
  EXPECT_EQ(rows[2].dstport, "-");
  EXPECT_TRUE(parse_rule_listing("").empty());
}

}  // namespace
}  // namespace vorn::controllers
