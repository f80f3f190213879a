/*
 * Runs the vorn-host program as a child process and checks the contract its callers rely on: the
 * JSON result on the last line of standard output, the exit status, and what is left on the node
 * afterwards. The fixture writes an engine file for an origin node before each test; a test then
 * changes node files, puts fake tools in place of real ones, or lends the child other descriptors
 * for its outputs. Status 0 stands for done, 1 for an operation or an output that failed, 2 for a
 * refused request and 64 for a usage error. Where a test compares the whole output, it also proves
 * that no other message was printed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using test::run_program;
using utils::Utils;

// Takes off one final newline and returns what follows the last newline left: "a\nb\n" gives "b".
// Text without another newline comes back whole, and empty text stays empty. Output that ends in a
// blank line gives an empty string, which then fails the comparison or the JSON parse.
std::string last_line(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// Gives each test a sandbox whose engine file describes an origin node. State lives in the node's
// files and tools, not in this object, so one run's changes are there for the next run in the same
// test.
class Host : public test::SandboxTest {
 protected:
  void SetUp() override {
    test::SandboxTest::SetUp();
    // The lines a, b and z are there for the count: a file of five lines or fewer gives no mode,
    // and these make it six.
    test::write_text(Utils::engine, "a: 1\nb: 2\nmode: origin\norigin: 10.0.0.1\nvod: null\nz: 3\n");
  }
  // Works on its own copy of the arguments, so table entries and lists passed in stay as they
  // were.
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
  // The whole output is compared here: the node's own message comes first and the JSON value last,
  // which is why other checks go through last_line.
  EXPECT_EQ(r.out, "status-off\nfalse\n");
  // The port is sent as a JSON number and read back below as the text "8080". The rule has to be
  // added before the two lookups: number 1 finds it, and number 7, which no rule has, answers null
  // and not an error.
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
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "\"Erro ao adicionar regra: bad \\ufffd byte\"\n");
}

TEST_F(Host, ReturnedFailurePrintsAsErrorObjectWithExitOne) {
  test::FakeTools fakes;
  fakes.add("iptables-save", "", "", 1);
  auto r = host({"rules", "save"});
  EXPECT_EQ(r.status, 1);
  Json result = Json::parse(last_line(r.out));
  // Stops the test when the member is missing, since the next line reads it as a string.
  ASSERT_TRUE(result.contains("error")) << r.out;
  EXPECT_NE(result["error"].get<std::string>().find("iptables-save"), std::string::npos);
}

// An answer that says the operation did not do what was asked prints as it
// always did and exits 1; the same command's answer of success exits 0.
TEST_F(Host, AnAnswerOfFailureExitsOneAndAnAnswerOfSuccessZero) {
  const std::string doc = Utils::ipsetlist;
  // The plain message, with bare quotation marks. The log line in the expected output uses it as
  // it is, while the JSON line goes through dump_one_line, which escapes the quotation marks.
  const std::string not_listed = "Set-configuration document " + doc + " is not an object with a \"list\" member";
  // Builds a complete rule in which only the target varies, so a refusal can come from the target
  // alone and not from a missing field.
  const auto rule = [](const std::string& target) {
    return R"({"target": ")" + target +
           R"(", "protocol": "tcp", "iin": "", "src": "", "srcport": "", "iout": "", "dst": "", "dstport": ""})";
  };
  const std::string peer = R"({"oid": 3, "ips": ["10.1.0.1"], "host": "p.example", "port": "8080"})";
  // Overwrites the engine file, because the central peer cases need a distribution node. The other
  // cases keep the origin node from SetUp.
  const auto distribution = [] {
    test::write_text(Utils::engine, "a: 1\nb: 2\nmode: distribution\norigin: 10.0.0.1\nvod: null\nz: 3\n");
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int status;
    std::string out;  // every line, or with `prefix` the start of the one line
    bool prefix = false;
  };
  // Refused and accepted forms of a command stand side by side, so a status that no longer depends
  // on the answer shows up. In the load that stops, the default rules are applied before the
  // error: exit 1 does not mean that nothing was changed.
  const std::vector<Case> cases = {
      // iptables' own words follow, on the same line
      {"a rule iptables refuses", [] {}, {"rules", "add", rule("NO-SUCH")}, 1,
       "\"Erro ao adicionar regra: iptables v", true},
      {"a rule added", [] {}, {"rules", "add", rule("ACCEPT")}, 0, "\"success\"\n"},
      {"a load the document stops", [&] { test::write_text(doc, "[]"); }, {"rules", "load"}, 1,
       "[INFO] Carregando template origin...\n"
       "[WARN] Estrutura inválida em " + doc + ", retornando padrão vazio\n"
       "[INFO] Regras padrão para origin aplicadas\n"
       "[ERRO] Erro inesperado: " + not_listed + "\n" +
           dump_one_line(Json{{"error", not_listed}}) + "\n"},
      {"a load that runs through", [&] { test::write_text(doc, R"({"list": []})"); }, {"rules", "load"}, 0,
       "[INFO] Carregando template origin...\n"
       "[INFO] Regras padrão para origin aplicadas\n"
       "[INFO] Origin adicionada: 10.0.0.1\n"
       "[INFO] Arquivo user.rules não encontrado\n"
       "[SUCCESS] Regras carregadas com sucesso.\n"
       "null\n"},
      {"the filter cleared", [] {}, {"rules", "clear"}, 0, "true\n"},
      {"a peer added", [] { test::write_text(Utils::peers, "[]"); }, {"peers", "add", peer}, 0,
       "[INFO] Nenhuma regras default encontrada\n[INFO] Nenhuma regras customizadas encontrada\n"
       "[INFO] Regras salvas com sucesso\n[INFO] IPSets salvos em ipset.sets\nnull\n"},
      {"a peer whose host is listed already",
       [] { test::write_text(Utils::peers, R"([{"oid": 3, "ips": ["10.1.0.1"], "host": "p.example", "token": "t"}])"); },
       {"peers", "add", peer}, 1, "\"Este host j\\u00e1 foi adicionado.\"\n"},
      {"a peer list that does not parse", [] { test::write_text(Utils::peers, "[{"); }, {"peers", "one", "t"}, 1,
       R"({"error": "The peer list /usr/local/etc/qor/peers.json cannot be read (Invalid JSON in )"
       R"(/usr/local/etc/qor/peers.json: line 1 column 3); it is left unchanged"})" "\n"},
      {"central peers of which one is refused", distribution, {"peers", "central", R"(["10.7.0.1", "-x"])"}, 1,
       R"({"status": "partial", "errors": ["-x: not an IPv4 address or network"]})" "\n"},
      {"central peers all added", distribution, {"peers", "central", R"(["10.7.0.1"])"}, 0,
       R"({"status": "success", "added": 1})" "\n"},
      {"no central peer given", distribution, {"peers", "central", "[]"}, 0,
       R"({"status": "skipped", "reason": "lista vazia"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes the origin engine file again, which a distribution case may have replaced. It must
    // come before arrange, or it would undo the case's own engine file.
    SetUp();
    c.arrange();
    auto r = host(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // prefix. The next check wants the first newline to be the last character, so the tool's own
      // words are on that same single line.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, "");
  }
}

// A lock directory that is not only ours stops every change, and no command
// that changes nothing: those take no lock.
TEST_F(Host, ReadOnlyCommandsRunWhenTheLockDirectoryIsRefusedAndChangesFail) {
  // Only root may give a directory to another user, so without root the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  test::write_text(Utils::edges, R"([{"id": "0000000a", "host": "10.0.0.7", "port": 80, "name": "e"}])");
  test::write_text(Utils::peers, "[]");
  std::filesystem::remove_all("/run/vorn");
  std::filesystem::create_directory("/run/vorn");
  ASSERT_EQ(::chown("/run/vorn", 65534, 65534), 0);
  // Covers the commands that only read, help among them. A new command that changes nothing
  // belongs here, and one that starts to take the lock fails here with status 1.
  const std::vector<std::vector<std::string>> read_only = {
      {"mode"},         {"firewall-status"}, {"new-client"},         {"rules", "tables"},
      {"rules", "one", "1"}, {"edges", "list"}, {"edges", "one", "e"}, {"edges", "get", "0000000a"},
      {"peers", "list"}, {"peers", "one", "t"}, {"help", "edges", "add"}, {"--help"},
  };
  for (const auto& command : read_only) {
    const auto r = host(command);
    EXPECT_EQ(r.status, 0) << command[0] << " " << (command.size() > 1 ? command[1] : "") << ": " << r.out << r.err;
  }
  const std::string refused = R"({"error": "Lock directory is not owned by this user or is writable by others: '/run/vorn'"})";
  // One change each for the edges, the filter and the sets. All three requests are well formed, so
  // the refusal can come only from the lock directory, and it exits 1 as a failure of the node,
  // not 2.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"edges", "delete", "0000000a"}, std::vector<std::string>{"rules", "clear"},
        std::vector<std::string>{"sets", "create", R"({"name": "s", "typevar": "hash:net"})"}}) {
    const auto r = host(command);
    EXPECT_EQ(r.status, 1) << command[0] << " " << command[1];
    EXPECT_EQ(last_line(r.out), refused) << command[0] << " " << command[1];
  }
  // The edge named in the refused delete is still listed, so the refusal came before the list was
  // written.
  EXPECT_EQ(parse_json(test::read_text(Utils::edges), "edges").size(), 1u);
  // Takes the foreign directory away again, so that it does not outlast this test.
  std::filesystem::remove_all("/run/vorn");
}

TEST_F(Host, ValidationFailureIs422WithExitTwo) {
  // The protocol is missing, and the detail must name that field. The answer carries 422 while the
  // process exits 2: an exit status has only eight bits and could not hold 422.
  auto r = host({"rules", "add", R"({"target": "ACCEPT"})"});
  EXPECT_EQ(r.status, 2);
  Json result = Json::parse(last_line(r.out));
  EXPECT_EQ(result["status"], 422);
  EXPECT_NE(result["detail"].get<std::string>().find("protocol"), std::string::npos);
  EXPECT_EQ(host({"rules", "add", "{not json"}).status, 2);
}

TEST_F(Host, AFailureRaisedInsideTheOperationPrintsAsErrorObjectWithExitOne) {
  // The request was well formed: what failed is the node (a tool, a file
  // of the node), never a refusal of the request.
  test::FakeTools fakes;
  // Puts a fake in place of nginx for both cases, so the outcome does not hang on an installed
  // one.
  fakes.add("nginx");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {"a tool that fails", [&] { fakes.add("iptables", "", "", 3); },
       {"rules", "tables"},
       R"({"error": "Command ['iptables', '-nvL', '-t', 'filter', '--line-numbers'] returned non-zero exit status 3."})"
       "\n",
       ""},
      {"a node file that does not parse",
       [&] {
         // Replaces the iptables that the first case made fail with one that succeeds; otherwise
         // this case would stop at the tool and not at the document.
         fakes.add("iptables", "", "", 0);
         test::write_text(Utils::edges, "[]");
         // The text is ten characters long and ends inside the array, so the parser fails at
         // column 11, as the expected message says.
         test::write_text(Utils::ipsetlist, R"({"list": [)");
       },
       {"edges", "add", R"({"host": "10.0.0.5", "port": 8080, "name": "sp01"})"},
       R"({"error": "Invalid JSON in /etc/vorn-net-firewall/ipset.json: line 1 column 11"})" "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto r = host(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The edge was refused before anything was stored: a retry is not told
  // that it exists already.
  EXPECT_EQ(test::read_text(Utils::edges), "[]");
}

// The largest double is about 1.8e308, so 1e400 and a 1 followed by 400 zeros cannot be held. The
// reported column is where the number starts, its sign included: in the first case the 1 is
// character 30, and in the second the minus is character 29.
TEST_F(Host, ANumberTooLargeInAJsonArgumentIsRefusedBeforeAnythingIsStored) {
  test::write_text(Utils::edges, "[]");
  test::write_text(Utils::peers, "[]");
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {{"edges", "add", R"({"host": "10.0.0.5", "port": 1e400, "name": "sp01"})"},
       "Invalid JSON in the JSON argument: line 1 column 30: number out of range"},
      {{"peers", "add", R"({"host": "10.0.0.5", "oid": -1e400, "port": 8080})"},
       "Invalid JSON in the JSON argument: line 1 column 29: number out of range"},
      {{"rules", "add", R"({"target": "ACCEPT", "protocol": "tcp", "dstport": 1)" + std::string(400, '0') + "}"},
       "Invalid JSON in the JSON argument: line 1 column 52: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = host(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, dump_one_line(Json{{"status", 422}, {"detail", c.detail}}) + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(test::read_text(Utils::edges), "[]");
  EXPECT_EQ(test::read_text(Utils::peers), "[]");
  // The rules and set names are checked as well as the two files, since a partly run command could
  // have changed the kernel's state and left the files alone.
  EXPECT_EQ(test::saved_input_rules(), "");
  EXPECT_EQ(test::run_capture({"ipset", "list", "-name"}), "");
}

TEST_F(Host, RulesTablesReadsTheListingAsTheNodesModeDoes) {
  // Only the distribution node takes no port from an option that merely
  // holds "dpt:".
  test::FakeTools fakes;
  // One rule line has both the real "dpt:80" and an option "xdpt:9" that merely contains the same
  // letters. The lines end in \r\n, and the expected row shows that no carriage return may stay in
  // a value.
  fakes.add("iptables",
            "Chain INPUT (policy DROP 0 packets, 0 bytes)\r\n"
            "num   pkts bytes target     prot opt in     out     source               destination\r\n"
            "1 0 0 ACCEPT 6 -- * * 0.0.0.0/0 0.0.0.0/0 tcp dpt:80 xdpt:9\r\n");
  // Builds the whole expected answer with only the port open, so the two modes may differ in
  // nothing else. An interface or source port that the listing does not restrict appears as "-".
  const auto row = [](const char* port) {
    return std::string(R"([{"num": "1", "packets": "0", "bytes": "0", "target": "ACCEPT", "protocol": "6", )") +
           R"("opt": "--", "iin": "-", "iout": "-", "src": "0.0.0.0/0", "dst": "0.0.0.0/0", "srcport": "-", )" +
           R"("dstport": ")" + port + R"(", "Level": "", "Custom": "", "Chain": "INPUT"}])" + "\n";
  };
  // The tool's output stays the same for both rounds and only the engine file changes, so the
  // difference between 9 and 80 comes from the mode.
  for (const auto& [mode, port] : {std::pair{"origin", "9"}, std::pair{"distribution", "80"}}) {
    test::write_text(Utils::engine, std::string("a: 1\nb: 2\nmode: ") + mode + "\norigin: 10.0.0.1\nvod: null\nz: 3\n");
    auto r = host({"rules", "tables"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row(port)) << mode;
  }
}

TEST_F(Host, UnknownCommandOrMissingArgumentShowsUsage) {
  // These four lead to usage that starts on the same line as the word "usage:". An unknown second
  // word of a known group would not fit the check below, as its usages start on the next line.
  for (std::vector<std::string> args : {std::vector<std::string>{"nope"}, {"rules", "add"}, {"mode", "extra"}, {}}) {
    auto r = host(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: vorn-host"), std::string::npos);
  }
}

// Runs vorn-host with its standard output on `fd` (standard error
// captured): the test process lends it its own descriptor 1 for the run.
RunResult host_with_output_on(int fd, std::vector<std::string> args) {
  args.insert(args.begin(), VORN_HOST_PATH);
  // Text still in the test's own stdio buffer would otherwise be written to the borrowed
  // descriptor at some later flush.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  RunOptions options;
  // Only standard error is captured. The child inherits descriptor 1, which at this point refers
  // to the caller's descriptor.
  options.err = Stream::capture;
  RunResult r;
  try {
    r = run(args, options);
  } catch (...) {
    ::dup2(saved, 1);
    ::close(saved);
    // Descriptor 1 is put back before the exception goes on; without that, the rest of the test
    // program's output would go to the closed pipe or the full device.
    throw;
  }
  ::dup2(saved, 1);
  ::close(saved);
  return r;
}

TEST_F(Host, OutputThatCannotBeWrittenIsExitOneAndTheOperationStillCompletes) {
  namespace fs = std::filesystem;
  // The files that rules save writes. Their presence shows that the operation ran to its end
  // although its messages could not be printed.
  const std::vector<std::string> saved_files = {Utils::base_path + "/default.rules", Utils::base_path + "/user.rules",
                                                Utils::iptablerules, Utils::ipsetsets};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"closed pipe", {"rules", "save"}, "vorn-host: cannot write the output: Broken pipe\n"},
      {"full device", {"rules", "save"}, "vorn-host: cannot write the output: No space left on device\n"},
      {"full device, refused request", {"rules", "add", "{"}, "vorn-host: cannot write the output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case saved, so a file found afterwards was written by this run.
    for (const auto& file : saved_files) fs::remove(file);
    int fd;
    // The name picks the kind of output, so it is more than a label: under another name the case
    // would open /dev/full instead.
    if (std::string(c.name) == "closed pipe") {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);  // the reader is gone before the first line
      fd = ends[1];
    } else {
      // Each write to this device fails with "No space left on device", while opening it succeeds.
      fd = ::open("/dev/full", O_WRONLY);
      ASSERT_GE(fd, 0);
    }
    RunResult r = host_with_output_on(fd, c.args);
    ::close(fd);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. A
    // signal of 0 shows that the program outlived it and reported the error itself.
    EXPECT_EQ(r.signal, 0);
    // The refused request would exit 2 if its answer could be printed. The lost output takes
    // precedence and makes it 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The refused rule saves nothing, so the files are looked for only after rules save.
    if (c.args[1] == "save") {
      for (const auto& file : saved_files) EXPECT_TRUE(fs::exists(file)) << file;
    }
  }
}

TEST_F(Host, BadArgumentIsRefusedAtOnceBeforeTheModeIsRead) {
  // Without an engine file the mode is only given up after rescans that
  // wait five seconds each: a refusal must not wait for them.
  std::filesystem::remove(Utils::engine);
  // The refusals come from different stages: bytes that are not UTF-8, text that is not JSON,
  // nesting, then a missing field. Byte offsets count from 0, so the 0xc3 after "t" is byte 1.
  // Columns count from 1: 256 open brackets are allowed, and the next one stands at column 257.
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {{"rules", "add", "\xff{}"}, "Invalid UTF-8 in the JSON argument at byte 0"},
      {{"peers", "one", "t\xc3"}, "Invalid UTF-8 in the TOKEN argument at byte 1"},
      {{"rules", "add", "{not json"}, "Invalid JSON in the JSON argument: line 1 column 3"},
      {{"rules", "add", std::string(100000, '[')},
       "Invalid JSON in the JSON argument: line 1 column 257: nested deeper than 256 levels"},
      {{"rules", "add", R"({"target": "ACCEPT"})"}, "protocol: field required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Each rescan says so on the output before it waits: the whole output
    // below shows that none was made.
    auto r = host(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, dump_one_line(Json{{"status", 422}, {"detail", c.detail}}) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Host, EngineAndStatusFilesThatAreNoSmallRegularFileAnswerAtOnce) {
  namespace fs = std::filesystem;
  const std::string engine = "/usr/local/etc/qor/engine.yml";
  const std::string status = "/etc/vorn-net-firewall.yml";
  auto make = [](const std::string& path, const std::string& kind) {
    // Clears the path first, because neither mkfifo nor create_symlink replaces an existing file.
    fs::remove(path);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "zero") {
      // The link leads to a character device, so a check of the file's kind has to look at what
      // the link points to. The message still names the path that was asked for.
      fs::create_symlink("/dev/zero", path);
    } else {
      // The file is one the node could use but for its size: a proper mode line, more than five
      // lines, and a comment that alone is as long as the cap. Size is thus the only ground for
      // refusing it.
      test::write_text(path, "mode: origin\n" + std::string(kSmallFileCap, '#') + "\n\n\n\n\n\n");
    }
  };
  // The same three kinds of file have different outcomes. Without a usable engine file the mode is
  // unknown, which is an error with exit 1; an unusable status file is reported on the output and
  // counts as switched off, with exit 0.
  struct Case {
    std::string file, kind;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {engine, "fifo", {"mode"}, 1, "{\"error\": \"Not a regular file: '" + engine + "'\"}\n", ""},
      {engine, "zero", {"mode"}, 1, "{\"error\": \"Not a regular file: '" + engine + "'\"}\n", ""},
      {engine, "large", {"mode"}, 1, "{\"error\": \"File larger than 1048576 bytes: '" + engine + "'\"}\n", ""},
      {status, "fifo", {"firewall-status"}, 0, "Not a regular file: '" + status + "'\nstatus-off\nfalse\n", ""},
      {status, "zero", {"firewall-status"}, 0, "Not a regular file: '" + status + "'\nstatus-off\nfalse\n", ""},
      {status, "large", {"firewall-status"}, 0,
       "File larger than 1048576 bytes: '" + status + "'\nstatus-off\nfalse\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.kind);
    make(c.file, c.kind);
    // A read that blocks on the fifo or runs on through /dev/zero never
    // returns; one that takes the file for missing rescans, which the whole
    // output shows.
    auto r = host(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Leaves no fifo or endless file behind for the next case, which may read the other path.
    fs::remove(c.file);
  }
}

// A file that stands for the journal's stream or for another output.
struct StreamFile {
  // The name is removed as soon as the file is open, so the file lives exactly as long as its
  // descriptor and needs no clean-up when a test stops early. The path must be a writable array,
  // because mkstemp puts the chosen name in place of the X's.
  StreamFile() {
    char path[] = "/tmp/vorn-stream-XXXXXX";
    fd = ::mkstemp(path);
    ::unlink(path);
  }
  ~StreamFile() { ::close(fd); }
  // Gives device and inode number in decimal with a colon between them, the form systemd uses in
  // JOURNAL_STREAM. A process can compare it with fstat of its own outputs to see whether they go
  // to the journal.
  std::string name() const {
    struct stat st {};
    ::fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // Goes back to the start first, since the child's writes moved the offset that its inherited
  // descriptor shares with this one. Afterwards the offset is at the end of the file again. The
  // loop ends at the end of the file or on a read error.
  std::string text() const {
    std::string all;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
  int fd = -1;
};

// Runs vorn-host with its standard output on `out` and its standard error on
// `err` (the test process lends it its own descriptors 1 and 2 for the run)
// and JOURNAL_STREAM set to `journal`, or unset when none.
int host_with_outputs_on(int out, int err, const std::optional<std::string>& journal, std::vector<std::string> args) {
  args.insert(args.begin(), VORN_HOST_PATH);
  // The child is started through env, so the variable is set for it alone and the test's own
  // environment stays unchanged. It is removed explicitly when there is no journal, since the test
  // itself may run under a service that has it set.
  if (journal)
    args.insert(args.begin(), {"env", "JOURNAL_STREAM=" + *journal});
  else
    args.insert(args.begin(), {"env", "-u", "JOURNAL_STREAM"});
  // Flushes every open output stream, because both descriptors 1 and 2 are about to change.
  std::fflush(nullptr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out, 1);
  ::dup2(err, 2);
  RunResult r;
  try {
    r = run(args);
  } catch (...) {
    // A run that could not start becomes -1, which equals neither expected status, so the check
    // fails. Catching it here also lets the descriptors be restored on the one path below.
    r.status = -1;
  }
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return r.status;
}

// Under the journal (JOURNAL_STREAM names the stream an output goes to) the
// lines that report an error carry "<3>" and the warnings "<4>"; the other
// lines, and every line of an output that is not that stream, stand as
// written. A service's two outputs share the journal's one stream.
TEST_F(Host, UnderTheJournalErrorAndWarningLinesCarryTheirPriority) {
  const std::string doc = Utils::ipsetlist;
  const std::string not_listed = "Set-configuration document " + doc + " is not an object with a \"list\" member";
  test::write_text(doc, "[]");
  // Builds the expected output with the prefixes passed in, empty ones standing for unmarked
  // lines. The final JSON line takes the error prefix as well, so under the journal that last line
  // is not bare JSON.
  const auto load = [&](const std::string& warning, const std::string& error) {
    return "[INFO] Carregando template origin...\n" +
           warning + "[WARN] Estrutura inválida em " + doc + ", retornando padrão vazio\n"
           "[INFO] Regras padrão para origin aplicadas\n" +
           error + "[ERRO] Erro inesperado: " + not_listed + "\n" +
           error + dump_one_line(Json{{"error", not_listed}}) + "\n";
  };
  // Each line of the usage error is marked, not just the first, because the journal gives every
  // line a priority of its own.
  const auto usage = [](const std::string& error) {
    return error + "vorn-host: mode takes 0 arguments, 1 given\n" +
           error + "usage: vorn-host mode\n" +
           error + "Run 'vorn-host help mode' for its answer and an example.\n";
  };
  enum class Journal { shared, out, err, other, unset };
  struct Case {
    const char* what;
    Journal journal;
    std::string out, err;  // with `shared` both outputs are in `out`
  } cases[] = {
      {"both outputs on the journal's stream", Journal::shared, load("<4>", "<3>") + usage("<3>"), ""},
      {"standard output alone on it", Journal::out, load("<4>", "<3>"), usage("")},
      {"standard error alone on it", Journal::err, load("", ""), usage("<3>")},
      {"the journal's stream is another", Journal::other, load("", "") + usage(""), ""},
      {"no journal", Journal::unset, load("", "") + usage(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamFile out, err, other;
    // In three of the five cases both outputs go to one file: on the journal's stream, with the
    // journal elsewhere, and with no journal. The second file then stays empty, as the expected
    // err says.
    const bool shared = c.journal != Journal::out && c.journal != Journal::err;
    const int err_fd = shared ? out.fd : err.fd;
    std::optional<std::string> journal;
    if (c.journal == Journal::shared || c.journal == Journal::out) journal = out.name();
    if (c.journal == Journal::err) journal = err.name();
    // Names a real file that neither output goes to, so the variable being set is not enough to
    // get the marks.
    if (c.journal == Journal::other) journal = other.name();
    // Both runs write to the same open files, whose shared offset moves on, so the second run's
    // text follows the first's. That is why the expected text is the load followed by the usage
    // error, and why the two runs must keep this order.
    EXPECT_EQ(host_with_outputs_on(out.fd, err_fd, journal, {"rules", "load"}), 1);
    EXPECT_EQ(host_with_outputs_on(out.fd, err_fd, journal, {"mode", "x"}), 64);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace vorn
