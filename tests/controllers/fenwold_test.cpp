/*
 * Runs a rule controller against the real ipset and iptables of a sandbox, with fake tools put in
 * their place where a test needs a refusal or a record of calls. A typical test writes an engine
 * file and a set document, builds a BaseController from a mode pair, calls one operation, and
 * compares the printed lines, the live sets, the filter table and the files left behind. Sets,
 * filter and files are shared by the cases of a table, so the loops renew that state at the start
 * of a case. Much of the output is compared as whole text, so the wording of a message and the
 * order of the steps are both held here.
 */
#include "vorn/controllers/fenwold.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <sstream>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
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

// The two groups show the two kinds of opening: "public" gives a rule for any source (port 22),
// while "ops" gives a live set and a rule that matches that set as source (port 9000). With two
// entries here, groups that load appends land at indexes 2 and 3.
const char* kOriginDocument = R"({
  "list": [
    {"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "ops", "type": "hash:net", "values": ["10.9.0.0/24"], "ssh": [{"dstport": 9000, "target": "ACCEPT", "protocol": "tcp"}]}
  ]
})";

// The members of a live set, one a line in the listing's order.
std::string members(const std::string& set) {
  std::string text;
  for (const std::string& member : test::set_members(set)) text += member + "\n";
  return text;
}

// Goes by the exit status of "ipset list" and not by its text, so an existing set without members
// counts as present.
bool set_exists(const std::string& set) { return test::run_program({"ipset", "list", set}).status == 0; }

// The filter table as iptables-save prints it, without its "#" lines and
// with every counter at zero: what a test compares before and after.
std::string filter_state() { return test::saved_table("filter", test::Counters::zeroed); }

// The template that kOriginDocument gives.
const std::string kOriginTemplate =
    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n"
    "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT\n"
    "-A INPUT -p tcp -m set --match-set ops src -m tcp --dport 9000 -m comment --comment vorn-default -j ACCEPT\n"
    "COMMIT\n";

// The text of what `body` throws.
std::string error_text(const std::function<void()>& body) {
  // Lets an expected line quote the parser's own message instead of a copy of it. When the body
  // throws nothing, the test is marked as failed but goes on, with an empty text in place of the
  // message.
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return "";
}

// Fixture for what load, reset and clear do to the sets and the filter table.
class RuleTemplate : public test::SandboxTest {
 protected:
  // Builds a new controller for each call, so nothing kept in a controller passes from one load to
  // the next. The result is written to `failure` whether or not load failed, so a success also
  // empties a value left by an earlier call. Callers that pass no pointer judge by the output and
  // the live state.
  std::string load(const ModePair& mode, std::optional<Failure>* failure = nullptr) {
    BaseController controller(mode, nullptr);
    return capture_stdout([&] {
      auto result = controller.load();
      if (failure) *failure = result;
    });
  }
};

// Follows one successful load through all its results: printed lines, sets, filter rules and
// document. The VOD address is added before the origin address, and user rules come last.
TEST_F(RuleTemplate, LoadOnOriginBuildsTemplateSetsAndDocument) {
  write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
  write_text(Utils::ipsetlist, kOriginDocument);
  std::optional<Failure> failure;
  std::string out = load({"origin", "10.0.0.1"}, &failure);
  // The streamed part is evaluated only when the check fails, and then `failure` holds a value, so
  // reading it there is valid.
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_NE(out.find("[INFO] Carregando template origin...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Regras padrão para origin aplicadas\n[INFO] VOD adicionada: 10.0.0.2\n"
                     "[INFO] Origin adicionada: 10.0.0.1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] Arquivo user.rules não encontrado\n[SUCCESS] Regras carregadas com sucesso.\n"),
            std::string::npos)
      << out;

  // Both address sets are absent from the document at the start; load creates them and puts in one
  // member each. The "ops" set comes from the document's own group.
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
  // Stops the test on a wrong count, because the lines after it index entries 2 and 3.
  ASSERT_EQ(doc["list"].size(), 4u);
  // Comparing the dump as text also fixes the order of the keys: name, type, values, ssh. The
  // appended group has an empty "ssh" list, so it opens no port on a later load.
  EXPECT_EQ(doc["list"][2].dump(), R"({"name":"vod","type":"hash:net","values":["10.0.0.2"],"ssh":[]})");
  EXPECT_EQ(doc["list"][3].dump(), R"({"name":"origin","type":"hash:net","values":["10.0.0.1"],"ssh":[]})");
}

// The mode decides which pair of files is read: edge shares the engine path with origin but has
// its own document, while vod has its own engine file and its own document.
TEST_F(RuleTemplate, EachModeReadsItsOwnDocumentAndEngineFile) {
  struct Case {
    std::string mode, engine, document;
  };
  const Case cases[] = {
      {"edge", Utils::engine, Utils::ipset_list_edges},
      {"vod", Utils::enginevod, Utils::vodjson},
  };
  for (const auto& c : cases) {
    // Both cases expect a "vod" set with the same member, so the set left by the first case would
    // satisfy the second if it were not removed here.
    test::reset_packet_filter();
    write_engine(c.engine, c.mode, "null", "10.0.0.7");
    // The raw string ends right after the letter g and the mode is joined on, which gives the
    // groups "gedge" and "gvod". The prefix keeps the document's group apart from the "vod" set
    // that load makes for the address.
    write_text(c.document, R"({"list": [{"name": "g)" + c.mode + R"(", "type": "hash:net", "values": ["10.1.1.1"], "ssh": []}]})");
    std::string out = load({c.mode, "null"});
    EXPECT_TRUE(set_exists("g" + c.mode)) << c.mode << out;
    EXPECT_EQ(members("vod"), "10.0.0.7\n") << c.mode;
    EXPECT_FALSE(set_exists("origin")) << c.mode;
    Json doc = read_json_file(c.document);
    // The group for the address is appended, so it comes after the group that the document already
    // had.
    EXPECT_EQ(doc["list"].back()["name"], "vod") << c.mode;
  }
}

// "null", the loopback address and an empty value each mean that there is no address: no set is
// made, no "adicionada" line is printed, and load goes on.
TEST_F(RuleTemplate, NoAddressValuesAddNothing) {
  for (const char* none : {"null", "127.0.0.1", ""}) {
    test::reset_packet_filter();
    write_engine(Utils::engine, "origin", none, none);
    write_text(Utils::ipsetlist, R"({"list": []})");
    std::string out = load({"origin", none});
    EXPECT_FALSE(set_exists("vod")) << none;
    EXPECT_FALSE(set_exists("origin")) << none;
    EXPECT_EQ(out.find("adicionada"), std::string::npos) << out;
    // The file is compared as text, so a rewrite that changed only the spacing would fail here as
    // well.
    EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})") << none;
  }
}

// The live set decides whether the address is new, not the document. The document lacks a "vod"
// group, yet it stays as it is because the set already holds the address.
TEST_F(RuleTemplate, VodAddressAlreadyInSetLeavesDocumentAlone) {
  write_engine(Utils::engine, "origin", "null", "10.0.0.2");
  write_text(Utils::ipsetlist, R"({"list": []})");
  run_capture({"ipset", "create", "vod", "hash:net"});
  run_capture({"ipset", "add", "vod", "10.0.0.2"});
  std::string out = load({"origin", "null"});
  EXPECT_EQ(out.find("VOD adicionada"), std::string::npos) << out;
  EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})");
}

// A word that begins with a dash would be an option to ipset, and a value with a space in it is
// not one address. Both are reported and passed over, and load still ends without a failure.
TEST_F(RuleTemplate, ValuesFromFilesThatCouldBeMisreadNeverReachIpset) {
  write_engine(Utils::engine, "origin", "-exist", "10.0.0.2 -exist");
  write_text(Utils::ipsetlist, R"({"list": []})");
  std::optional<Failure> failure;
  std::string out = load({"origin", "-exist"}, &failure);
  EXPECT_FALSE(failure);
  // The whole output is compared, so this also holds that the VOD value is looked at before the
  // origin value and that neither gives an "adicionada" line.
  EXPECT_EQ(out,
            "[INFO] Carregando template origin...\n"
            "[INFO] Regras padrão para origin aplicadas\n"
            "Endereço inválido ignorado: 10.0.0.2 -exist\n"
            "Endereço inválido ignorado: -exist\n"
            "[INFO] Arquivo user.rules não encontrado\n"
            "[SUCCESS] Regras carregadas com sucesso.\n");
  EXPECT_FALSE(set_exists("vod"));
  EXPECT_FALSE(set_exists("origin"));
  EXPECT_EQ(read_text(Utils::ipsetlist), R"({"list": []})");
}

// ipset resolves host names itself; the sandbox's own /etc/hosts names them.
TEST_F(RuleTemplate, NamedOriginAndVodAreResolvedIntoTheirSets) {
  // Reads the current hosts file and adds to it, so the names already there keep working.
  write_text("/etc/hosts", read_text("/etc/hosts") + "10.0.0.8 vod-1.example.net\n10.0.0.9 origin.example.net\n");
  write_engine(Utils::engine, "origin", "origin.example.net", "vod-1.example.net");
  write_text(Utils::ipsetlist, R"({"list": []})");
  std::optional<Failure> failure;
  std::string out = load({"origin", "origin.example.net"}, &failure);
  EXPECT_FALSE(failure) << out;
  EXPECT_NE(out.find("[INFO] VOD adicionada: vod-1.example.net\n[INFO] Origin adicionada: origin.example.net\n"),
            std::string::npos)
      << out;
  // The live sets hold the resolved addresses while the document keeps the names, so a later load
  // can resolve the names again.
  EXPECT_EQ(members("vod"), "10.0.0.8\n");
  EXPECT_EQ(members("origin"), "10.0.0.9\n");
  Json doc = read_json_file(Utils::ipsetlist);
  EXPECT_EQ(doc["list"][0]["values"], Json::array({"vod-1.example.net"}));
  EXPECT_EQ(doc["list"][1]["values"], Json::array({"origin.example.net"}));

  // The next load brings the names back from the document, resolved.
  test::reset_packet_filter();
  // The pair now says "null" and the sets are gone, so the origin set has to be built from the
  // group that the first load wrote to the document.
  EXPECT_FALSE(load({"origin", "null"}, &failure).empty());
  EXPECT_FALSE(failure);
  EXPECT_EQ(members("origin"), "10.0.0.9\n");
}

// One row for each outcome of load that is covered here, with the full output expected. A refused
// user.rules file is printed but does not fail the load; a refused template or a document that
// cannot be decoded does.
TEST_F(RuleTemplate, EveryRoadOfLoadPrintsExactlyItsLines) {
  const std::string user_rule = "-A INPUT -s 10.5.0.0/16 -p tcp -m tcp --dport 8080 -m comment --comment vorn-user -j ACCEPT\n";
  const std::string user_file = "*filter\n" + user_rule + "COMMIT\n";
  const std::string doc = Utils::ipsetlist;
  struct Case {
    const char* road;
    // Prepares the files, the live sets and the fake tools of a case. It gets the FakeTools object
    // of that pass, so it can decide which commands answer falsely.
    std::function<void(test::FakeTools&)> arrange;
    // The expected lines; built after `arrange`, from what it made.
    std::function<std::string(test::FakeTools&)> expected;
    // Whether load returns a failure. An "[ERRO]" line alone does not imply one, as the case with
    // the refused user rules shows.
    bool fails;
  };
  const std::vector<Case> cases = {
      {"addresses added and user rules restored",
       [&](test::FakeTools&) {
         write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
         write_text(doc, kOriginDocument);
         write_text(Utils::userrules, user_file);
       },
       [](test::FakeTools&) {
         return "[INFO] Carregando template origin...\n"
                "[INFO] Regras padrão para origin aplicadas\n"
                "[INFO] VOD adicionada: 10.0.0.2\n"
                "[INFO] Origin adicionada: 10.0.0.1\n"
                "[INFO] Regras customizadas carregadas\n"
                "[SUCCESS] Regras carregadas com sucesso.\n";
       },
       false},
      {"no document, no addresses, no user rules",
       [&](test::FakeTools&) { write_engine(Utils::engine, "origin", "null", "127.0.0.1"); },
       [&](test::FakeTools&) {
         return "[INFO] Carregando template origin...\n"
                "[WARN] Arquivo de configuração não encontrado: " + doc + "\n"
                "[INFO] Regras padrão para origin aplicadas\n"
                "[INFO] Arquivo user.rules não encontrado\n"
                "[SUCCESS] Regras carregadas com sucesso.\n";
       },
       false},
      {"document of the wrong shape, vod already in its set, empty user rules",
       [&](test::FakeTools&) {
         // The address is in its set beforehand, so load has no group to write and this document
         // causes a warning only. The next test shows a wrongly shaped document ending the load
         // when an address does have to be added.
         write_engine(Utils::engine, "origin", "null", "10.0.0.2");
         write_text(doc, R"({"groups": []})");
         write_text(Utils::userrules, "*filter\nCOMMIT\n");
         run_capture({"ipset", "create", "vod", "hash:net"});
         run_capture({"ipset", "add", "vod", "10.0.0.2"});
       },
       [&](test::FakeTools&) {
         return "[INFO] Carregando template origin...\n"
                "[WARN] Estrutura inválida em " + doc + ", retornando padrão vazio\n"
                "[INFO] Regras padrão para origin aplicadas\n"
                "[INFO] Nenhuma regra customizada\n"
                "[SUCCESS] Regras carregadas com sucesso.\n";
       },
       false},
      {"user rules refused",
       [&](test::FakeTools& fakes) {
         write_engine(Utils::engine, "origin", "null", "null");
         write_text(doc, R"({"list": []})");
         write_text(Utils::userrules, user_file);
         // The first restore applies the template and succeeds; the second one, for user.rules,
         // exits with 2. That second call has "-n", which tells iptables-restore not to flush, so
         // user rules join the template instead of replacing it.
         fakes.add_sequence("iptables-restore", {{"", "", 0}, {"", "refused\n", 2}});
       },
       [](test::FakeTools&) {
         return "[INFO] Carregando template origin...\n"
                "[INFO] Regras padrão para origin aplicadas\n"
                "[ERRO] Falha ao carregar user.rules: " +
                std::string(CommandFailed({"iptables-restore", "-n", Utils::userrules}, 2, 0, false).what()) + "\n"
                "[SUCCESS] Regras carregadas com sucesso.\n";
       },
       false},
      {"template refused by the tool",
       [&](test::FakeTools& fakes) {
         write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
         write_text(doc, kOriginDocument);
         // Each call of the fake restore exits with 4. The template is the first thing restored,
         // so the load ends there, and neither address is announced although both are set in the
         // engine file.
         fakes.add("iptables-restore", "", "refused\n", 4);
       },
       [](test::FakeTools& fakes) {
         // The path of the staged rules file is known only once load has run, so it is taken from
         // the recorded call. The record leaves out the tool's name, which is put back in front to
         // give the full command that the error text quotes.
         std::vector<std::string> argv = fakes.calls("iptables-restore").at(0);
         argv.insert(argv.begin(), "iptables-restore");
         return "[INFO] Carregando template origin...\n"
                "[ERRO] Falha ao carregar: " + std::string(CommandFailed(argv, 4, 0, false).what()) + "\n";
       },
       true},
      {"document that is not UTF-8",
       [&](test::FakeTools&) {
         write_engine(Utils::engine, "origin", "10.0.0.1", "null");
         // The byte 0xff cannot occur in UTF-8 text. Unlike a document that is merely cut short,
         // this one ends the load before the template is applied, so the "Regras padrão" line is
         // missing from the expected output.
         write_text(doc, "{\"list\": [\"\xff\"]}");
       },
       [&](test::FakeTools&) {
         return "[INFO] Carregando template origin...\n"
                "[ERRO] Erro inesperado: " + error_text([&] { parse_json("{\"list\": [\"\xff\"]}", doc); }) + "\n";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The framework calls SetUp once for the whole test, so it is called again here to give each
    // case its own starting state.
    SandboxTest::SetUp();
    test::FakeTools fakes;
    c.arrange(fakes);
    std::optional<Failure> failure;
    // Mode and origin address come from Utils::checkmode() and not from a literal, so arrange,
    // which writes the engine file in each case, has to run first.
    std::string out = load(Utils::checkmode(), &failure);
    // The expected text is asked for after the load because one case looks up the first recorded
    // restore call, which does not exist earlier.
    EXPECT_EQ(out, c.expected(fakes));
    EXPECT_EQ(failure.has_value(), c.fails);
  }
}

// A document that cannot take the VOD or the origin address fails the load
// at that step: its error is printed and returned, the steps after it do not
// run (no set for the address, no user rule, no "[SUCCESS]" line), and the
// document is left as it was.
TEST_F(RuleTemplate, ADocumentThatCannotTakeAnAddressFailsTheLoadAtThatStep) {
  const std::string doc = Utils::ipsetlist;
  const std::string user_rule =
      "-A INPUT -s 10.5.0.0/16 -p tcp -m tcp --dport 8080 -m comment --comment vorn-user -j ACCEPT";
  // Cut off inside the list, so the parser fails at the end of the text.
  const std::string not_json = "{\"list\": [";
  const std::string head = "[INFO] Carregando template origin...\n";
  const std::string applied = "[INFO] Regras padrão para origin aplicadas\n";
  // Start of the message for a document that parses but cannot take the address; each case adds
  // its own reason.
  const std::string unexpected = "[ERRO] Erro inesperado: Set-configuration document " + doc;
  struct Case {
    const char* what;
    std::string document;
    const char* vod;        // the engine's VOD address
    std::string expected;   // every line of the load
  };
  // The VOD step runs before the origin step, so the case about the origin group sets the VOD
  // address to "null" to get that far. The document that does not parse is reported twice: once
  // when the template is built, which goes on without its groups, and once when the address is to
  // be written, which ends the load.
  const std::vector<Case> cases = {
      {"an array", "[]", "10.0.0.2",
       head + "[WARN] Estrutura inválida em " + doc + ", retornando padrão vazio\n" + applied + unexpected +
           " is not an object with a \"list\" member\n"},
      {"a list that is a number", R"({"list": 5})", "10.0.0.2",
       head + applied + unexpected + ": \"list\" is not an array\n"},
      {"the vod group without values", R"({"list": [{"name": "vod", "type": "hash:net", "ssh": []}]})", "10.0.0.2",
       head + applied + unexpected + ": group \"vod\" has no \"values\" array\n"},
      {"the origin group without values", R"({"list": [{"name": "origin", "type": "hash:net", "ssh": []}]})",
       "null", head + applied + unexpected + ": group \"origin\" has no \"values\" array\n"},
      {"a document that does not parse", not_json, "10.0.0.2",
       head + "[ERRO] Falha ao interpretar JSON em " + doc + ": " +
           error_text([&] { parse_json(not_json, doc); }) + "\n" + applied + "[ERRO] Erro inesperado: " +
           error_text([&] { parse_json(not_json, doc); }) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxTest::SetUp();
    write_engine(Utils::engine, "origin", "10.0.0.1", c.vod);
    write_text(doc, c.document);
    // A valid user rule is put in place so that its absence from the filter at the end shows that
    // the load stopped before user.rules.
    write_text(Utils::userrules, "*filter\n" + user_rule + "\nCOMMIT\n");
    std::optional<Failure> failure;
    EXPECT_EQ(load({"origin", "10.0.0.1"}, &failure), c.expected);
    // Ends the test when there is no failure, since the next line reads through it.
    ASSERT_TRUE(failure);
    // The failure comes from the document and not from a refused command, so callers that tell the
    // two apart must not see CommandFailed here.
    EXPECT_FALSE(failure->is<CommandFailed>());
    // A document that cannot be extended must not be replaced either, so its text is still the one
    // written above.
    EXPECT_EQ(read_text(doc), c.document);
    // No address in its set (a set the template made for a group is empty).
    EXPECT_EQ(members("vod"), "");
    EXPECT_EQ(members("origin"), "");
    EXPECT_EQ(filter_state().find(user_rule), std::string::npos);
  }
}

// Reset reports trouble differently from load: a refused command leaves as an exception, and no
// error line is printed. A missing document or an unusable group is reported in the output, and
// the template is still applied.
TEST_F(RuleTemplate, EveryRoadOfResetPrintsExactlyItsLines) {
  struct Case {
    const char* road;
    // Null means that no document is written, which differs from an empty document.
    const char* document;
    std::string expected;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"template applied", kOriginDocument,
       "Reiniciando regras para modo ORIGIN...\nRegras ORIGIN aplicadas com sucesso.\n", false},
      {"no document", nullptr,
       "Reiniciando regras para modo ORIGIN...\n[WARN] Arquivo de configuração não encontrado: " + Utils::ipsetlist +
           "\nRegras ORIGIN aplicadas com sucesso.\n",
       false},
      {"a group skipped", R"({"list": [{"name": "odd", "type": "bitmap:port", "values": [], "ssh": []}]})",
       "Reiniciando regras para modo ORIGIN...\nGrupo ignorado, nome ou tipo inválido: odd\n"
       "Regras ORIGIN aplicadas com sucesso.\n",
       false},
      {"set refused by the tool",
       R"({"list": [{"name": "taken", "type": "hash:net", "values": [], "ssh": []}]})",
       "Reiniciando regras para modo ORIGIN...\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    SandboxTest::SetUp();
    if (c.document) write_text(Utils::ipsetlist, c.document);
    // Made in each case, but it matters only to the last one, whose document asks for "taken" as
    // hash:net while the live set is hash:ip. ipset refuses to create a set under a name that
    // exists with another type.
    run_capture({"ipset", "create", "taken", "hash:ip"});
    BaseController controller(ModePair{"origin", "10.0.0.1"}, nullptr);
    std::string out = capture_stdout([&] {
      if (c.throws)
        EXPECT_THROW(controller.reset(), CommandFailed);
      else
        EXPECT_NO_THROW(controller.reset());
    });
    EXPECT_EQ(out, c.expected);
  }
  EXPECT_FALSE(set_exists("vod"));
  EXPECT_FALSE(set_exists("origin"));
}

// Engine addresses and a user rule are all in place, so their absence afterwards shows that reset
// takes the document's groups and nothing else.
TEST_F(RuleTemplate, ResetAppliesTemplateAlone) {
  write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
  write_text(Utils::ipsetlist, kOriginDocument);
  write_text(Utils::userrules, "*filter\n-A INPUT -s 10.5.0.1/32 -m comment --comment vorn-user -j ACCEPT\nCOMMIT\n");
  // A chain of someone else's goes with the old filter, as a clear would take it.
  run_capture({"iptables", "-N", "custom"});
  run_capture({"iptables", "-A", "INPUT", "-j", "custom"});
  BaseController controller(ModePair{"origin", "10.0.0.1"}, nullptr);
  capture_stdout([&] { controller.reset(); });
  EXPECT_FALSE(set_exists("vod"));
  EXPECT_FALSE(set_exists("origin"));
  EXPECT_EQ(members("ops"), "10.9.0.0/24\n");
  // The whole table is compared, so a leftover user rule, the "custom" chain or the jump to it
  // would each be noticed.
  EXPECT_EQ(filter_state(), kOriginTemplate);
}

// The controller can be built from a bare mode name, but load and reset need the pair. Both throw
// ValidationError, so this is a case where load does not hand back a Failure, and nothing has been
// printed by then.
TEST_F(RuleTemplate, PlainModeNameFailsBeforeAnyMessage) {
  BaseController controller(std::string("origin"), nullptr);
  std::string out = capture_stdout([&] {
    EXPECT_THROW(controller.load(), ValidationError);
    EXPECT_THROW(controller.reset(), ValidationError);
  });
  EXPECT_EQ(out, "");
}

TEST_F(RuleTemplate, TemplateCallsRunInOrderAndReachTheFilterInOneRestore) {
  write_engine(Utils::engine, "origin", "null", "null");
  write_text(Utils::ipsetlist, R"({"list": [{"name": "ops", "type": "hash:net", "values": ["10.9.0.1"], "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]}]})");
  // The fake ipset and iptables record their calls and change nothing, so this test looks at the
  // commands themselves and not at the live state.
  test::FakeTools fakes;
  fakes.add("iptables");
  fakes.add("ipset");
  // A restore that keeps a copy of what it was given.
  fakes.add("iptables-restore");
  const std::string fake = fakes.dir() + "/iptables-restore";
  // The loop leaves the last argument in `last`, which is the path of the rules file, and the file
  // is copied before the fake's own script runs. The copy has to be made during the call because
  // the staged file is gone once load returns.
  write_text(fake, "#!/bin/sh\nfor a; do last=$a; done\ncp \"$last\" " + fakes.dir() + "/given\n" + read_text(fake));
  load({"origin", "null"});
  std::vector<std::string> order;
  // An entry of all_calls() starts with the tool's name, so this joins the name and the first
  // argument, for example "ipset create". For the restore the first argument is the path of the
  // staged file.
  for (const auto& call : fakes.all_calls()) order.push_back(call.at(0) + " " + call.at(1));
  // Sets and members come before the restore because a rule with --match-set is refused while its
  // set does not exist. No separate iptables call appears: the whole template goes in by one
  // restore, so the filter is not seen half built.
  EXPECT_EQ(order, (std::vector<std::string>{"ipset create", "ipset add", "iptables-restore " +
                                                                           fakes.calls("iptables-restore").at(0).at(0)}));
  // With -exist, ipset accepts a set or a member that is already there, so the same document can
  // be loaded again over live sets.
  EXPECT_EQ(fakes.calls("ipset"), (std::vector<std::vector<std::string>>{{"create", "ops", "hash:net", "-exist"},
                                                                       {"add", "ops", "10.9.0.1", "-exist"}}));
  // This is the text as the controller writes it, not as iptables-save prints it back. Hence
  // "ESTABLISHED,RELATED" here and "RELATED,ESTABLISHED" in kOriginTemplate, which also shows the
  // "-m tcp" that is not written here.
  EXPECT_EQ(read_text(fakes.dir() + "/given"),
            "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -m state --state ESTABLISHED,RELATED -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -p tcp -m set --match-set ops src --dport 80 -m comment --comment vorn-default -j ACCEPT\n"
            "COMMIT\n");
  // The staged rules leave no file behind.
  EXPECT_FALSE(exists(fakes.calls("iptables-restore").at(0).at(0)));
}

// Breaks the work at three points, creating a set, adding a member and restoring the rules, and
// checks for both load and reset that the previous filter is still in force.
TEST_F(RuleTemplate, AFailingToolInsideTheBracketLeavesTheFilterAsItWas) {
  struct Case {
    const char* what;
    const char* document;
    std::function<void(test::FakeTools&)> arrange;
  };
  // In the second case the sequence lets the first ipset call, the create, succeed and fails the
  // next one, the add. The first case needs no fake, since the real ipset refuses the type.
  const std::vector<Case> cases = {
      {"ipset refuses a set of another type",
       R"({"list": [{"name": "taken", "type": "hash:net", "values": [], "ssh": []}]})", [](test::FakeTools&) {}},
      {"ipset refuses a member", kOriginDocument,
       [](test::FakeTools& fakes) { fakes.add_sequence("ipset", {{"", "", 0}, {"", "ipset: refused\n", 1}}); }},
      {"the restore fails", kOriginDocument,
       [](test::FakeTools& fakes) { fakes.add("iptables-restore", "", "refused\n", 1); }},
  };
  const std::string before_rule = "-A INPUT -s 10.66.0.1/32 -m comment --comment vorn-user -j ACCEPT";
  for (const auto& c : cases) {
    // Load and reset are both tried, each from a state of its own, because they share the template
    // step but report its failure in different ways.
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reset ? " (reset)" : " (load)"));
      SandboxTest::SetUp();
      write_engine(Utils::engine, "origin", "10.0.0.1", "10.0.0.2");
      // A node running its previous filter, a user chain included.
      run_capture({"ipset", "create", "taken", "hash:ip"});
      run_capture({"iptables", "-N", "custom"});
      run_capture({"iptables", "-A", "INPUT", "-s", "10.66.0.1", "-m", "comment", "--comment", "vorn-user", "-j", "ACCEPT"});
      run_capture({"iptables", "-A", "INPUT", "-j", "custom"});
      run_capture({"iptables", "-P", "INPUT", "DROP"});
      // Taken after the old filter is complete and before the controller runs; the comparison at
      // the end of the loop uses it.
      const std::string before = filter_state();
      // Makes sure that there is something to lose. Without a rule in the snapshot, an emptied
      // table could look like an unchanged one.
      ASSERT_NE(before.find(before_rule), std::string::npos);
      write_text(Utils::ipsetlist, c.document);
      test::FakeTools fakes;
      // The fakes are set up only now because the commands above must reach the real ipset and
      // iptables to build the old filter.
      c.arrange(fakes);
      BaseController controller(Utils::checkmode(), nullptr);
      std::string out = capture_stdout([&] {
        if (reset) {
          EXPECT_THROW(controller.reset(), CommandFailed);
        } else {
          auto failure = controller.load();
          // An ASSERT returns from the function it stands in, here the lambda, so the checks after
          // the capture still run.
          ASSERT_TRUE(failure);
          EXPECT_TRUE(failure->is<CommandFailed>());
        }
      });
      if (!reset) {
        EXPECT_NE(out.find("[ERRO] Falha ao carregar: "), std::string::npos) << out;
      }
      EXPECT_EQ(filter_state(), before);
    }
  }
}

// Mixes usable entries with unusable ones of many kinds in one document. Each unusable entry is
// dropped on its own, the load succeeds, and the filter holds rules for the usable entries alone.
TEST_F(RuleTemplate, WhatTheDocumentCannotApplyIsSkippedAndNeverOpensAPort) {
  write_engine(Utils::engine, "origin", "null", "null");
  // Among the openings of "public", "+0443" is usable and becomes port 443, while " 22 " with its
  // spaces is refused. The string "0" means port 0, whereas the number 0 or a missing dstport
  // means no port match at all. The member "ignored" of "public" gives no line, as that group is
  // matched without a set.
  write_text(Utils::ipsetlist, R"({"list": [
    {"name": "public", "type": "hash:net", "values": ["ignored"], "ssh": [
      {"dstport": 22, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "+0443", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": " 22 ", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 22.5, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": true, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": {}, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": [80], "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "abc", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": "0", "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 70000, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": -1, "target": "ACCEPT", "protocol": "tcp"},
      {"dstport": 53, "target": "ACCEPT", "protocol": "icmp"},
      {"dstport": 25, "target": "LOG", "protocol": "tcp"},
      {"dstport": 25, "protocol": "tcp"},
      "not an opening",
      {"target": "DROP", "protocol": "udp"},
      {"dstport": 0, "target": "REJECT", "protocol": "tcp"}
    ]},
    {"name": "ops", "type": "hash:net", "values": ["10.9.0.1", "-exist\nTwo lines", 5, "10.9.0.0/33", "nowhere.invalid", "10.9.1.0/24"],
     "ssh": [{"dstport": "9000", "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "odd", "type": "bitmap:port", "values": ["80"], "ssh": [{"dstport": 21, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "-x", "type": "hash:net", "values": [], "ssh": [{"dstport": 23, "target": "ACCEPT", "protocol": "tcp"}]},
    {"name": "notype", "values": ["10.1.1.1"], "ssh": []},
    {"name": "", "type": "hash:net", "values": ["10.1.1.2"], "ssh": [{"dstport": 24, "target": "ACCEPT", "protocol": "tcp"}]},
    "not a group",
    {"name": "both", "type": "list:set", "values": ["ops", "no set"], "ssh": []}
  ]})");
  std::optional<Failure> failure;
  std::string out = load({"origin", "null"}, &failure);
  EXPECT_FALSE(failure);
  // Lines about sets and members come before lines about openings, because the sets are made
  // first. A bad group with openings, such as "odd" or "-x", is named in both stages; "notype" has
  // none and is named once. The group with an empty name is dropped without a line, and its port
  // 24 is absent from the rules below.
  EXPECT_EQ(out,
            "[INFO] Carregando template origin...\n"
            "Membro ignorado em ops: \"-exist\\nTwo lines\"\n"
            "Membro ignorado em ops: 5\n"
            "Membro ignorado em ops: 10.9.0.0/33\n"
            "Membro ignorado em ops: nowhere.invalid (nome não resolvido)\n"
            "Grupo ignorado, nome ou tipo inválido: odd\n"
            "Grupo ignorado, nome ou tipo inválido: -x\n"
            "Grupo ignorado, nome ou tipo inválido: notype\n"
            "Grupo ignorado, nome ou tipo inválido: not a group\n"
            "Membro ignorado em both: no set\n"
            "Abertura ignorada no grupo public: porta inválida  22 \n"
            "Abertura ignorada no grupo public: porta recusada pelo iptables 22.5\n"
            "Abertura ignorada no grupo public: porta recusada pelo iptables true\n"
            "Abertura ignorada no grupo public: porta inválida {}\n"
            "Abertura ignorada no grupo public: porta inválida [80]\n"
            "Abertura ignorada no grupo public: porta recusada pelo iptables abc\n"
            "Abertura ignorada no grupo public: porta recusada pelo iptables 70000\n"
            "Abertura ignorada no grupo public: porta recusada pelo iptables -1\n"
            "Abertura ignorada no grupo public: protocolo inválido icmp\n"
            "Abertura ignorada no grupo public: alvo inválido LOG\n"
            "Abertura ignorada no grupo public: alvo inválido null\n"
            "Abertura ignorada no grupo public: abertura inválida not an opening\n"
            "Aberturas ignoradas no grupo odd: grupo inválido\n"
            "Aberturas ignoradas no grupo -x: grupo inválido\n"
            "[INFO] Regras padrão para origin aplicadas\n"
            "[INFO] Arquivo user.rules não encontrado\n"
            "[SUCCESS] Regras carregadas com sucesso.\n");
  const std::string state = filter_state();
  // The rules keep the order of the document. The DROP for udp and the REJECT for tcp have no
  // --dport because one opening had no dstport and the other had the number 0; the --reject-with
  // part is the default that iptables-save spells out.
  EXPECT_EQ(state,
            "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 443 -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 0 -m comment --comment vorn-default -j ACCEPT\n"
            "-A INPUT -p udp -m comment --comment vorn-default -j DROP\n"
            "-A INPUT -p tcp -m comment --comment vorn-default -j REJECT --reject-with icmp-port-unreachable\n"
            "-A INPUT -p tcp -m set --match-set ops src -m tcp --dport 9000 -m comment --comment vorn-default -j ACCEPT\n"
            "COMMIT\n");
  const std::string ops = members("ops");  // in the set's own order
  // A hash set promises no order for its listing, so either order is accepted.
  EXPECT_TRUE(ops == "10.9.0.1\n10.9.1.0/24\n" || ops == "10.9.1.0/24\n10.9.0.1\n") << ops;
  // A list:set can take only sets that exist already, so "ops" has to be made before "both", as
  // the document's order has it.
  EXPECT_EQ(members("both"), "ops\n");
  EXPECT_FALSE(set_exists("odd"));
  EXPECT_FALSE(set_exists("notype"));
}

// Every kind of dstport a document may hold, against the real iptables: the
// rule the template gives (as iptables-save prints it, without the comment
// and the target), or the line printed in its place. One port that iptables
// refuses skips its opening alone; the rest of the template is applied.
TEST_F(RuleTemplate, TheTemplateKeepsEveryOpeningTheDocumentGivesAndSkipsWhatIsNoPort) {
  write_engine(Utils::engine, "origin", "null", "null");
  // In each row exactly one of `rule` and `why` is set; the loop below uses a null rule as the
  // sign that a skip line is expected.
  struct Case {
    const char* dstport;  // the entry's value as JSON; null: no key at all
    const char* rule;     // the match iptables-save shows, or null: no rule
    const char* why;      // otherwise: why the opening is skipped
  };
  // Leading zeros are read as decimal, so "010" gives port 10 and not octal 8, while "0x50" stays
  // hexadecimal and gives 5 * 16 + 0 = 80. An open range is filled up: ":1023" starts at 0 and
  // "60000:" ends at 65535. The empty values null, false, 0 and "" drop the port match, so the
  // rule covers the whole protocol; the string "0" does not belong to them and means port 0.
  const Case cases[] = {
      {"22", "-p tcp -m tcp --dport 22", nullptr},
      {R"("22")", "-p tcp -m tcp --dport 22", nullptr},
      {R"("010")", "-p tcp -m tcp --dport 10", nullptr},
      {R"("+0443")", "-p tcp -m tcp --dport 443", nullptr},
      {R"("8000:8100")", "-p tcp -m tcp --dport 8000:8100", nullptr},
      {R"("010:020")", "-p tcp -m tcp --dport 10:20", nullptr},
      {R"(":1023")", "-p tcp -m tcp --dport 0:1023", nullptr},
      {R"("60000:")", "-p tcp -m tcp --dport 60000:65535", nullptr},
      {R"("ssh")", "-p tcp -m tcp --dport 22", nullptr},
      {R"("ssh:http")", "-p tcp -m tcp --dport 22:80", nullptr},
      {R"("0x50")", "-p tcp -m tcp --dport 80", nullptr},
      {nullptr, "-p tcp", nullptr},
      {"null", "-p tcp", nullptr},
      {"false", "-p tcp", nullptr},
      {"0", "-p tcp", nullptr},
      {R"("")", "-p tcp", nullptr},
      {R"("0")", "-p tcp -m tcp --dport 0", nullptr},
      {R"("00")", "-p tcp -m tcp --dport 0", nullptr},
      // the text iptables is given, and refuses: "65536", "70000", "-1",
      // "22.5", "True"
      {R"("65536")", nullptr, "porta recusada pelo iptables 65536"},
      {"70000", nullptr, "porta recusada pelo iptables 70000"},
      {"-1", nullptr, "porta recusada pelo iptables -1"},
      {"22.5", nullptr, "porta recusada pelo iptables 22.5"},
      {"true", nullptr, "porta recusada pelo iptables true"},
      {"{}", nullptr, "porta inválida {}"},
      {"[22]", nullptr, "porta inválida [22]"},
      // a restore line could not carry it as one word
      {R"("22 80")", nullptr, "porta inválida 22 80"},
      {R"(" 22 ")", nullptr, "porta inválida  22 "},
      {R"(" +0443 ")", nullptr, "porta inválida  +0443 "},
      {R"("22\n-j DROP")", nullptr, "porta inválida \"22\\n-j DROP\""},
      {R"("nosuch")", nullptr, "porta recusada pelo iptables nosuch"},
      {R"("!")", nullptr, "porta recusada pelo iptables !"},
      {R"("1:2:3")", nullptr, "porta recusada pelo iptables 1:2:3"},
      // only ever the value of --dport, never read as an option
      {R"("-j")", nullptr, "porta recusada pelo iptables -j"},
      {R"("--flush")", nullptr, "porta recusada pelo iptables --flush"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dstport ? c.dstport : "no dstport");
    // Every row uses the set "ops" and builds the same template around it, so the rules and sets
    // of the previous row are cleared first.
    test::reset_packet_filter();
    Json entry = {{"target", "ACCEPT"}, {"protocol", "tcp"}};
    // A null pointer leaves the key out, while the text "null" is parsed and stored as a JSON
    // null. Both rows expect the same rule, "-p tcp" without a port.
    if (c.dstport) entry["dstport"] = Json::parse(c.dstport);
    // The same opening from a set, after one from anywhere, and a good one
    // after both.
    const Json last = {{"target", "ACCEPT"}, {"protocol", "udp"}, {"dstport", 53}};
    // "public" has neither a type nor values and is still accepted, as no set is made for it. The
    // entry under test stands in both groups, so it is tried with and without a set match.
    const Json document = {
        {"list", Json::array({{{"name", "public"}, {"ssh", Json::array({entry})}},
                              {{"name", "ops"}, {"type", "hash:net"}, {"values", Json::array({"10.9.0.1"})},
                               {"ssh", Json::array({entry, last})}}})}};
    write_text(Utils::ipsetlist, document.dump());
    std::string printed;
    std::string rules;
    // Follows the order of the groups in the document, which is also the order of the rules and of
    // the skip lines.
    for (const std::string group : {"public", "ops"}) {
      if (!c.rule) {
        printed += "Abertura ignorada no grupo " + group + ": " + c.why + "\n";
        continue;
      }
      std::string match = c.rule;
      // "-p tcp" is six characters long, so the set match goes right behind it: "-p tcp -m tcp
      // --dport 22" becomes "-p tcp -m set --match-set ops src -m tcp --dport 22". It would need
      // another offset for a protocol whose name has a different length.
      if (group == "ops") match.insert(6, " -m set --match-set ops src");
      rules += "-A INPUT " + match + " -m comment --comment vorn-default -j ACCEPT\n";
    }
    std::optional<Failure> failure;
    EXPECT_EQ(load({"origin", "null"}, &failure),
              "[INFO] Carregando template origin...\n" + printed +
                  "[INFO] Regras padrão para origin aplicadas\n"
                  "[INFO] Arquivo user.rules não encontrado\n"
                  "[SUCCESS] Regras carregadas com sucesso.\n");
    EXPECT_FALSE(failure);
    // The rule for udp port 53 closes the table in every row, also where the openings before it
    // were skipped, so one bad port does not take the following opening with it.
    EXPECT_EQ(filter_state(),
              "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
              "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
              "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n" +
                  rules +
                  "-A INPUT -p udp -m set --match-set ops src -m udp --dport 53 -m comment --comment vorn-default "
                  "-j ACCEPT\n"
                  "COMMIT\n");
  }
}

// Clear works without a load or a reset around it: it prints nothing, returns true, removes rules
// and added chains, and sets the policies to ACCEPT. The node then filters nothing until a
// template is applied.
TEST_F(RuleTemplate, ClearOnItsOwnClearsAtOnce) {
  write_engine(Utils::engine, "origin", "null", "null");
  write_text(Utils::ipsetlist, kOriginDocument);
  BaseController controller(ModePair{"origin", "null"}, nullptr);
  capture_stdout([&] { controller.load(); });
  // Confirms the full template first, so that the open table at the end is the work of clear and
  // not of a load that did nothing.
  ASSERT_EQ(filter_state(), kOriginTemplate);
  run_capture({"iptables", "-N", "custom"});
  EXPECT_EQ(capture_stdout([&] { EXPECT_TRUE(controller.clear()); }), "");
  EXPECT_EQ(filter_state(), "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n");
}

// Adds nothing to the sandbox; it groups the tests about saving rules to files and about adding
// single rules.
class RuleFiles : public test::SandboxTest {};

// Follows the rules through a full round: load and add make them, save writes them to files, clear
// removes them, and a second load brings back the defaults from the document and the user rules
// from user.rules.
TEST_F(RuleFiles, SaveWritesTheRuleFilesAndLoadRestoresUserRules) {
  write_engine(Utils::engine, "origin", "null", "null");
  write_text(Utils::ipsetlist, R"({"list": [{"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]}]})");
  BaseController controller(ModePair{"origin", "null"}, nullptr);
  capture_stdout([&] { controller.load(); });
  models::Iptables rule{.target = "ACCEPT", .protocol = "tcp", .src = "10.5.0.0/16", .dstport = "8080"};
  // add returns a text in both outcomes: "success", or a message that starts with "Erro ao
  // adicionar regra: ".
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
  // The comment on a rule decides where save puts it: "vorn-default" goes to default.rules and
  // "vorn-user" to user.rules, while the combined file gets both, defaults first. The files have
  // no ":INPUT" policy lines. The text has to match what iptables-save prints, hence
  // "RELATED,ESTABLISHED".
  const std::string defaults =
      "-A INPUT -i lo -m comment --comment vorn-default -j ACCEPT\n"
      "-A INPUT -m state --state RELATED,ESTABLISHED -m comment --comment vorn-default -j ACCEPT\n"
      "-A INPUT -p tcp -m tcp --dport 22 -m comment --comment vorn-default -j ACCEPT\n";
  const std::string user = "-A INPUT -s 10.5.0.0/16 -p tcp -m tcp --dport 8080 -m comment --comment vorn-user -j ACCEPT\n";
  EXPECT_EQ(read_text(Utils::defaultrules), "*filter\n" + defaults + "COMMIT\n");
  EXPECT_EQ(read_text(Utils::userrules), "*filter\n" + user + "COMMIT\n");
  EXPECT_EQ(read_text(Utils::iptablerules), "*filter\n" + defaults + user + "COMMIT\n");
  EXPECT_TRUE(exists(Utils::ipsetsets));

  // The filter has to be emptied before the second load, or the user rule could still be the live
  // one and not the one read from the file.
  capture_stdout([&] { controller.clear(); });
  out = capture_stdout([&] { controller.load(); });
  EXPECT_NE(out.find("[INFO] Regras customizadas carregadas\n"), std::string::npos) << out;
  std::string live = run_capture({"iptables-save", "-t", "filter"});
  EXPECT_NE(live.find(user), std::string::npos) << live;
  EXPECT_EQ(live.find("10.6.0.1"), std::string::npos);
}

TEST_F(RuleFiles, EveryRoadOfSavePrintsExactlyItsLines) {
  struct Case {
    const char* road;
    std::function<void(test::FakeTools&)> arrange;
    std::string expected;
    // Whether save returns a failure. A failing list of rules does; a failing "ipset save" is
    // printed but leaves the result empty, since the rule files are written by then.
    bool fails;
    std::string combined;  // iptables.rules afterwards
  };
  const std::string user_rule = "-A INPUT -s 10.5.0.1/32 -m comment --comment vorn-user -j ACCEPT\n";
  const std::vector<Case> cases = {
      {"no tagged rule", [](test::FakeTools&) {},
       "[INFO] Nenhuma regras default encontrada\n"
       "[INFO] Nenhuma regras customizadas encontrada\n"
       "[INFO] Regras salvas com sucesso\n"
       "[INFO] IPSets salvos em ipset.sets\n",
       false, "*filter\nCOMMIT\n"},
      {"user rules only, set save fails",
       [](test::FakeTools& fakes) {
         // Added with the real iptables so that the listing contains it; only ipset is replaced,
         // on the next line.
         run_capture({"iptables", "-A", "INPUT", "-s", "10.5.0.1", "-m", "comment", "--comment", "vorn-user", "-j", "ACCEPT"});
         fakes.add("ipset", "", "ipset: broken\n", 1);
       },
       "[INFO] Nenhuma regras default encontrada\n"
       "[INFO] Regras customizadas salvas em user.rules\n"
       "[INFO] Regras salvas com sucesso\n"
       "Erro ao salvar IPSets: Command ['ipset', 'save'] returned non-zero exit status 1.\n"
       "[INFO] IPSets salvos em ipset.sets\n",
       false, "*filter\n" + user_rule + "COMMIT\n"},
      {"listing fails", [](test::FakeTools& fakes) { fakes.add("iptables-save", "", "", 1); },
       "[ERRO] Falha ao salvar regras: Command ['iptables-save'] returned non-zero exit status 1.\n", true,
       "*filter\nold\nCOMMIT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    SandboxTest::SetUp();
    // Gives the combined file a known old text. The case with the failing listing expects exactly
    // this text afterwards, so a save that cannot read the rules must leave the previous file
    // alone; the other cases expect it to be replaced.
    write_text(Utils::iptablerules, "*filter\nold\nCOMMIT\n");
    test::FakeTools fakes;
    c.arrange(fakes);
    BaseController controller(ModePair{"origin", ""}, nullptr);
    std::optional<Failure> failure;
    EXPECT_EQ(capture_stdout([&] { failure = controller.save(); }), c.expected);
    EXPECT_EQ(failure.has_value(), c.fails);
    EXPECT_EQ(read_text(Utils::iptablerules), c.combined);
  }
}

TEST_F(RuleFiles, AddRefusedByIptablesAndUnsafeValues) {
  BaseController controller(ModePair{"origin", ""}, nullptr);
  std::string refused = controller.add({.target = "ACCEPT", .protocol = "tcp", .src = "nosuchset"});
  // rfind with position 0 tests for the prefix. The rest is the tool's own wording, so the next
  // line asks only that there is some.
  EXPECT_EQ(refused.rfind("Erro ao adicionar regra: ", 0), 0u);
  EXPECT_GT(refused.size(), std::string("Erro ao adicionar regra: ").size());
  EXPECT_EQ(controller.add({.target = "ACCEPT", .protocol = "tcp", .dstport = "--flush"}),
            "Erro ao adicionar regra: valor inválido em dstport");
  EXPECT_EQ(controller.add({.target = "ACCEPT", .protocol = "tcp", .src = "10.0.0.1 -j DROP"}),
            "Erro ao adicionar regra: valor inválido em src");
  // None of the refused calls may leave even a part of a rule in the INPUT chain.
  EXPECT_EQ(run_capture({"iptables-save", "-t", "filter"}).find("-A INPUT"), std::string::npos);
}

class Listing : public test::SandboxTest {};

TEST_F(Listing, RealListingGivesRowsPerChain) {
  // The set must exist before a rule can refer to it.
  run_capture({"ipset", "create", "peers", "hash:net"});
  // The comment holds brackets and the word "Chain", so it resembles a chain header and checks
  // that the parser does not take it for one.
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
  // The rule has two ports through the multiport match, which does not fill dstport, so the field
  // keeps its "-".
  EXPECT_EQ(rows[2].dstport, "-");

  // The argument is the rule number as text. Numbers start again at 1 in each chain, so "1" fits a
  // rule in INPUT and one in "custom", while "2" fits only one. An empty or unknown number gives
  // no row.
  EXPECT_EQ(controller.one("2")->dstport, "443");
  EXPECT_EQ(controller.one("1")->Chain, "INPUT");  // chain listed first wins
  EXPECT_FALSE(controller.one(""));
  EXPECT_FALSE(controller.one("9"));
}

TEST_F(Listing, ACommentNeitherHidesARuleNorMovesOneNorSetsItsPort) {
  run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "comment", "--comment",
               "x\nChain X (policy ACCEPT)\n\nChain Y (policy DROP)", "-m", "tcp", "--dport", "22", "-j", "ACCEPT"});
  run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "comment", "--comment", "was dpt:22", "-j", "ACCEPT"});
  run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "tcp", "--dport", "80", "-m", "comment", "--comment",
               "a */ b", "-j", "DROP"});
  run_capture({"iptables", "-A", "FORWARD", "-p", "udp", "-j", "DROP"});
  BaseController controller(ModePair{"origin", ""}, nullptr);
  auto rows = controller.getTables();
  ASSERT_EQ(rows.size(), 4u);
  // Each entry is number, chain, target and destination port. Rule 2 has "dpt:22" only inside its
  // comment and so gives "-", while rule 3 has a real port and gives 80. FORWARD starts counting
  // at 1 again.
  const std::vector<std::array<std::string, 4>> expected = {
      {"1", "INPUT", "ACCEPT", "-"}, {"2", "INPUT", "ACCEPT", "-"}, {"3", "INPUT", "DROP", "80"},
      {"1", "FORWARD", "DROP", "-"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((std::array<std::string, 4>{rows[i].num, rows[i].Chain, rows[i].target, rows[i].dstport}), expected[i])
        << i;
  }
}

// Works on a fixed text and needs no sandbox, so it can hold lines that would be awkward to
// produce with live rules, such as counters of 10K.
TEST(ListingText, CommentsCannotShiftRulesIntoAnotherChain) {
  // The listing has four rule lines but gives three rows. Rule 3 of INPUT has an empty target
  // column, so its fields stand one place further left, and it is left out.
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
  // The first rule's comment contains "Chain X (y)", yet the row stays in INPUT.
  EXPECT_EQ(rows[0].Chain, "INPUT");
  EXPECT_EQ(rows[1].src, "edges");  // a set on the destination lands in src too
  EXPECT_EQ(rows[1].srcport, "5");
  EXPECT_EQ(rows[1].dstport, "7");
  EXPECT_EQ(rows[2].Chain, "OUTPUT");
  // Counters stay as text, so the shortened form "10K" is passed on and not turned into a number.
  EXPECT_EQ(rows[2].packets, "10K");
  EXPECT_EQ(rows[2].iout, "lo");
  // A range is printed as "dpts:" and not "dpt:", and the field is left at "-" instead of holding
  // one end of it.
  EXPECT_EQ(rows[2].dstport, "-");
  EXPECT_TRUE(parse_rule_listing("").empty());
}

}  // namespace
}  // namespace vorn::controllers
