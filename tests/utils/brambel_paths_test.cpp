// Utils: fixed paths, the file chosen by mode, and the node's mode and VOD
// address read from the engine files at their real paths in the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/sandbox_fixture.hpp"
#include "support/timing.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

// Readable pairs in failure messages.
void PrintTo(const ModePair& pair, std::ostream* out) {
  *out << "(\"" << pair.mode << "\", \"" << pair.origin << "\")";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Taken before any test runs, so it shows the counter as the library left it.
const int rescans_at_load = Utils::rs.load();

// The paths are written out here and not read from Utils, whose attributes can be reassigned, so
// the engine tests also fail if a default path changes.
const std::string kEngine = "/usr/local/etc/qor/engine.yml";
const std::string kVodDir = "/usr/local/etc/vod";
const std::string kVodEngine = "/usr/local/etc/vod/engine.yml";
// Compared byte for byte with the captured output, so the wording and the line break are part of
// what the tests fix.
const std::string kRescanLine = "File engine.yml not found, rescan in 5 seconds\n";
// Final message when something exists at the vod path but no engine file was found; the next one
// is for when nothing exists there.
const std::string kStartingLine = "Arquivo engine.yml não encontrado, iniciando o serviço\n";
const std::string kCannotStartLine = "Arquivo engine.yml não encontrado, o serviço não pode ser iniciado\n";

// Puts a path attribute back when the test is done with it.
class RestoreAttribute {
 public:
  // Copies the value at construction, so it has to be created before the test assigns a new one.
  // The destructor restores it even when a failed ASSERT leaves the test early.
  explicit RestoreAttribute(std::string& attribute) : attribute_(attribute), saved_(attribute) {}
  ~RestoreAttribute() { attribute_ = saved_; }

 private:
  // Only a reference, so the attribute has to outlive this object, as the static ones in Utils do.
  std::string& attribute_;
  std::string saved_;
};

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

TEST(UtilsPaths, AttributesHoldTheNodesFixedPaths) {
  struct Case {
    const char* name;
    // Bound to the attribute itself; the comparison with the expected C string is by text.
    const std::string& value;
    const char* expected;
  };
  const Case cases[] = {
      {"base_path", Utils::base_path, "/usr/local/etc/vorn"},
      {"logpath", Utils::logpath, "/var/log/vorn-net-firewall"},
      {"ipsetlist", Utils::ipsetlist, "/etc/vorn-net-firewall/ipset.json"},
      {"ipset_list_edges", Utils::ipset_list_edges, "/etc/vorn-net-firewall/ipset-edges.json"},
      {"ipsetdistribution", Utils::ipsetdistribution, "/etc/vorn-net-firewall/ipset-distribution.json"},
      {"peers", Utils::peers, "/usr/local/etc/qor/peers.json"},
      {"peersvod", Utils::peersvod, "/usr/local/etc/vod/peers.json"},
      {"edges", Utils::edges, "/usr/local/etc/qor/edges.json"},
      {"edgesvod", Utils::edgesvod, "/usr/local/etc/vod/edges.json"},
      {"engine", Utils::engine, "/usr/local/etc/qor/engine.yml"},
      {"enginevod", Utils::enginevod, "/usr/local/etc/vod/engine.yml"},
      {"ipsetsets", Utils::ipsetsets, "/usr/local/etc/vorn/ipset.sets"},
      {"userrules", Utils::userrules, "/usr/local/etc/vorn/user.rules"},
      {"defaultrules", Utils::defaultrules, "/usr/local/etc/vorn/default.rules"},
      {"iptablerules", Utils::iptablerules, "/usr/local/etc/vorn/iptables.rules"},
      {"firewallconf", Utils::firewallconf, "/etc/vorn-net-firewall.yml"},
      {"iptablessave", Utils::iptablessave, "/etc/vorn-net-firewall/scripts/iptables-save.sh"},
      {"iptablesload", Utils::iptablesload, "/etc/vorn-net-firewall/scripts/iptables-load.sh"},
      {"vodjson", Utils::vodjson, "/etc/vorn-net-firewall/vod.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
  // Uses the value saved at load time because other tests set the counter, and they may have run
  // first.
  EXPECT_EQ(rescans_at_load, 0);
}

TEST(UtilsPaths, ConfigAndEdgeFilesAreChosenByTheWholeModeName) {
  struct Case {
    // Holds either a bare mode name or a ModePair, of which only the mode part counts for the
    // choice.
    ModeValue mode;
    const char* config;
    const char* edges;
  };
  // The name must match exactly: "Edge", "VOD" and "edge " fall back to the same files as
  // "origin". Only "vod" changes the edges file. In the last row "vod" stands in the origin part,
  // where it has no effect.
  const Case cases[] = {
      {std::string("origin"), "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
      {std::string("edge"), "/etc/vorn-net-firewall/ipset-edges.json", "/usr/local/etc/qor/edges.json"},
      {std::string("distribution"), "/etc/vorn-net-firewall/ipset-distribution.json",
       "/usr/local/etc/qor/edges.json"},
      {std::string("vod"), "/etc/vorn-net-firewall/vod.json", "/usr/local/etc/vod/edges.json"},
      {std::string(""), "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
      {std::string("Edge"), "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
      {std::string("VOD"), "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
      {std::string("edge "), "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
      {ModePair{"edge", "10.0.0.1"}, "/etc/vorn-net-firewall/ipset-edges.json", "/usr/local/etc/qor/edges.json"},
      {ModePair{"vod", ""}, "/etc/vorn-net-firewall/vod.json", "/usr/local/etc/vod/edges.json"},
      {ModePair{"", "vod"}, "/etc/vorn-net-firewall/ipset.json", "/usr/local/etc/qor/edges.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(mode_name(c.mode));
    EXPECT_EQ(Utils::get_config_path(c.mode), c.config);
    EXPECT_EQ(Utils::get_edge_file_path(c.mode), c.edges);
  }
}

TEST(UtilsPaths, ChosenPathFollowsTheAttributeAtTheCall) {
  // Both guards come before the assignments below, so they save the real paths and not the
  // temporary ones.
  RestoreAttribute edges_document(Utils::ipset_list_edges);
  RestoreAttribute vod_edges(Utils::edgesvod);
  Utils::ipset_list_edges = "/tmp/elsewhere/ipset-edges.json";
  Utils::edgesvod = "/tmp/elsewhere/edges.json";
  // The new value is returned at once, so a path may not be cached or copied into a table when the
  // program starts.
  EXPECT_EQ(Utils::get_config_path(std::string("edge")), "/tmp/elsewhere/ipset-edges.json");
  EXPECT_EQ(Utils::get_edge_file_path(ModePair{"vod", ""}), "/tmp/elsewhere/edges.json");
}

// Engine files at their real paths; the rescan waits are recorded, never slept.
class EngineFile : public vorn::test::SandboxTest {
 protected:
  // The hook and the counter belong to the process, not to the fixture, so both are saved before
  // the hook is replaced.
  void SetUp() override {
    SandboxTest::SetUp();
    saved_wait_ = Utils::rescan_wait;
    saved_rescans_ = Utils::rs.load();
    // Stands in for the real pause. It captures this, so TearDown has to put the old function back
    // before the fixture is destroyed. on_wait_ runs with the mutex held and gets the number of
    // waits so far, counting from 1; it must not itself cause another wait, which would lock the
    // same mutex again.
    Utils::rescan_wait = [this](seconds pause) {
      std::lock_guard<std::mutex> guard(waits_mutex_);
      waits_.push_back(pause);
      if (on_wait_) on_wait_(waits_.size());
    };
  }
  void TearDown() override {
    Utils::rescan_wait = saved_wait_;
    // Without this, a test that used up the ten rescans would leave none for later code in the
    // same process.
    Utils::rs = saved_rescans_;
  }

  // Leaves only the given engine files in place.
  static void place(const std::optional<std::string>& engine, const std::optional<std::string>& vod) {
    // fs::remove also takes away an empty directory, which the unreadable-file test leaves at this
    // path, and a missing entry is no error.
    fs::remove(kEngine);
    // The vod path may hold a directory with content or be a plain file, and remove_all clears
    // either.
    fs::remove_all(kVodDir);
    if (engine) vorn::test::write_text(kEngine, *engine);
    if (vod) vorn::test::write_text(kVodEngine, *vod);
  }

  // Guards waits_ while several threads call the hook. Tests read waits_ without it, but only
  // after the callers have returned.
  std::mutex waits_mutex_;
  std::vector<seconds> waits_;
  std::function<void(std::size_t)> on_wait_;

 private:
  std::function<void(seconds)> saved_wait_;
  int saved_rescans_ = 0;
};

TEST_F(EngineFile, ModePairComesFromTheKeyLinesVerbatim) {
  struct Case {
    const char* what;
    // nullopt means that the file is absent, while an empty string makes an empty file. The two
    // differ: an empty vod file still gives the mode "vod".
    std::optional<std::string> engine;
    std::optional<std::string> vod;
    ModePair expected;
  };
  // Two key lines and these three breaks make five, the fewest with which the streaming engine
  // file is evaluated. With four the result is an empty pair, even if a vod file exists.
  const std::string filler = "a\nb\nc\n";  // three more line breaks
  // A key line is split at colon plus blank: "mode: edge: x" gives "edge", and "mode:edge" has no
  // separator and is skipped. An origin without a mode gives an empty pair. In the streaming file
  // the last line of a key wins, in the vod file the first origin does, and there the mode is
  // "vod" whatever a mode line says.
  const Case cases[] = {
      {"five line breaks", "mode: edge\norigin: 10.0.0.1\n" + filler, std::nullopt, {"edge", "10.0.0.1"}},
      {"four line breaks: too short, vod file not read", "mode: edge\norigin: 10.0.0.1\na\nb\n",
       "origin: 10.0.0.2\n", {}},
      {"five line breaks without a final one", "mode: edge\norigin: 10.0.0.1\na\nb\nc\nd", std::nullopt,
       {"edge", "10.0.0.1"}},
      {"last mode and origin lines win", "mode: edge\norigin: 10.0.0.1\nmode: origin\norigin: 10.0.0.3\n" + filler,
       std::nullopt, {"origin", "10.0.0.3"}},
      {"no blank after the colon is no key line", "mode:edge\norigin: 10.0.0.1\n" + filler, std::nullopt, {}},
      {"trailing blank and carriage return stay", "mode: edge \norigin: 10.0.0.1\r\n" + filler, std::nullopt,
       {"edge ", "10.0.0.1\r"}},
      {"a further separator ends the value", "mode: edge: x\norigin: a: b\n" + filler, std::nullopt, {"edge", "a"}},
      {"bare keys and indented keys are skipped", "mode\norigin\n  mode: edge\nmode: distribution\n" + filler,
       std::nullopt, {"distribution", ""}},
      {"mode without origin", "mode: edge\n" + filler + "x\n", std::nullopt, {"edge", ""}},
      {"origin without mode", "origin: 10.0.0.1\n" + filler + "x\n", std::nullopt, {}},
      {"empty values", "mode: \norigin: \n" + filler, std::nullopt, {"", ""}},
      {"streaming engine file wins", "mode: edge\norigin: 10.0.0.1\n" + filler, "origin: 10.0.0.2\n",
       {"edge", "10.0.0.1"}},
      {"vod file: first origin wins", std::nullopt, "mode: edge\norigin: 10.0.0.2\norigin: 10.0.0.3", {"vod", "10.0.0.2"}},
      {"vod file without origin", std::nullopt, "vod: 10.0.0.9\n", {"vod", ""}},
      {"empty vod file", std::nullopt, "", {"vod", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(c.engine, c.vod);
    // Starts with values no case expects, so an empty pair can only come from the call.
    ModePair result{"unset", "unset"};
    EXPECT_EQ(test::capture_stdout([&] { result = Utils::checkmode(); }), "");
    EXPECT_EQ(result, c.expected);
  }
  // None of the cases, not even the file that is too short, counts as a missing file that calls
  // for a rescan.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(EngineFile, TenRescansInTheLifeOfTheProcessThenTheFinalMessageAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> make_vod_entry;
    std::string final_line;
  };
  // Any entry at the vod path selects the starting message, even a plain file, so what counts is
  // that it exists and not that it is a directory.
  const Case cases[] = {
      {"no vod directory", [] {}, kCannotStartLine},
      {"vod directory", [] { fs::create_directories(kVodDir); }, kStartingLine},
      {"vod entry is a plain file", [] { vorn::test::write_text(kVodDir, "x"); }, kStartingLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(std::nullopt, std::nullopt);
    // Comes after place(), which would delete the entry again.
    c.make_vod_entry();
    // Each case needs all ten rescans; after the first case the counter would otherwise still
    // stand at 10.
    Utils::rs = 0;
    waits_.clear();

    ModePair first{"unset", "unset"};
    EXPECT_EQ(test::capture_stdout([&] { first = Utils::checkmode(); }), repeated(kRescanLine, 10) + c.final_line);
    EXPECT_EQ(first, ModePair{});
    EXPECT_EQ(waits_, std::vector<seconds>(10, seconds(5)));
    EXPECT_EQ(Utils::rs.load(), 10);

    // The counter is not reset between calls. It stands at 10 here, so the second call prints only
    // the final message and waits no more.
    ModePair second{"unset", "unset"};
    EXPECT_EQ(test::capture_stdout([&] { second = Utils::checkmode(); }), c.final_line);
    EXPECT_EQ(second, ModePair{});
    EXPECT_EQ(waits_.size(), 10u);
    EXPECT_EQ(Utils::rs.load(), 10);
  }
}

TEST_F(EngineFile, RescanFindsAFileWrittenDuringTheWait) {
  place(std::nullopt, std::nullopt);
  Utils::rs = 0;
  // The file appears during the third wait, so the next look finds it: three lines are printed,
  // the counter stops at 3 and no final message follows. The text has six line breaks, enough for
  // the file to be evaluated.
  on_wait_ = [](std::size_t waits) {
    if (waits == 3) vorn::test::write_text(kEngine, "mode: distribution\norigin: 10.0.0.7\n\n\n\n\n");
  };
  ModePair result;
  EXPECT_EQ(test::capture_stdout([&] { result = Utils::checkmode(); }), repeated(kRescanLine, 3));
  EXPECT_EQ(result, (ModePair{"distribution", "10.0.0.7"}));
  EXPECT_EQ(Utils::rs.load(), 3);
}

TEST_F(EngineFile, ConcurrentCallersShareTheTenRescans) {
  place(std::nullopt, std::nullopt);
  Utils::rs = 0;
  // The first wait holds the others off until every caller runs.
  std::atomic<int> started{0};
  // The first caller to wait stays in here, holding waits_mutex_, until all six threads have
  // started. After that the condition is already true and later waits pass straight through.
  on_wait_ = [&started](std::size_t) { test::eventually([&] { return started.load() == 6; }); };
  std::string out = test::capture_stdout([&started] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
      callers.emplace_back([&started] {
        // Counted before the call to checkmode, because a thread held up in its wait could not
        // report itself and the first wait would run until its limit.
        ++started;
        Utils::checkmode();
      });
    // All threads must have ended before the output, the counter and waits_ are read.
    for (auto& caller : callers) caller.join();
  });
  EXPECT_EQ(Utils::rs.load(), 10);
  EXPECT_EQ(waits_.size(), 10u);
  // Only the length is compared, as the order of lines from different threads is not fixed. The
  // ten rescan lines are shared, but each of the six callers prints its own final line.
  EXPECT_EQ(out.size(), 10 * kRescanLine.size() + 6 * kCannotStartLine.size());
}

TEST_F(EngineFile, UnreadableEngineFileReachesTheCaller) {
  struct Case {
    const char* what;
    // Puts a directory where a file is expected, so the path exists but cannot be read as a file.
    std::function<void()> make;
    std::function<void()> call;
  };
  auto checkmode = [] { Utils::checkmode(); };
  auto vod_ip = [] { Utils::get_vod_ip(std::string("vod")); };
  const Case cases[] = {
      {"directory at the streaming engine path", [] { fs::create_directories(kEngine); }, checkmode},
      {"directory at the vod engine path", [] { fs::create_directories(kVodEngine); }, checkmode},
      {"directory read for the vod address", [] { fs::create_directories(kVodEngine); }, vod_ip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place(std::nullopt, std::nullopt);
    c.make();
    // Empty output shows that an unreadable file is not taken for a missing one: the error goes to
    // the caller with no rescan line before it.
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_THROW(c.call(), FileError); }), "");
  }
  // The byte 0xff cannot occur in UTF-8. Six line breaks follow it, so the file is not passed over
  // as too short.
  place("mode: edge\xff\n\n\n\n\n\n", std::nullopt);
  EXPECT_THROW(Utils::checkmode(), DecodeError);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(EngineFile, VodAddressComesFromTheEngineFileOfTheModeName) {
  struct Case {
    ModeValue mode;
    std::optional<std::string> engine;
    std::optional<std::string> vod;
    const char* expected;
  };
  // The two files carry different vod addresses, so the result tells which of them was read.
  const std::string engine = "mode: origin\nvod: 10.0.0.1\n";
  const std::string vod = "origin: 10.0.0.5\nvod: 10.0.0.2\n";
  // Only the exact name "vod" selects the vod file; "VOD" reads the streaming one. The first vod
  // line wins and a carriage return stays in the value. Unlike checkmode, this needs no minimum
  // number of lines, and a missing file gives an empty string at once, with no rescan and no
  // error.
  const Case cases[] = {
      {std::string("vod"), engine, vod, "10.0.0.2"},
      {ModePair{"vod", "10.0.0.5"}, engine, vod, "10.0.0.2"},
      {std::string("origin"), engine, vod, "10.0.0.1"},
      {std::string("edge"), engine, vod, "10.0.0.1"},
      {std::string("distribution"), engine, vod, "10.0.0.1"},
      {std::string(""), engine, vod, "10.0.0.1"},
      {std::string("VOD"), engine, vod, "10.0.0.1"},
      {std::string("vod"), engine, std::nullopt, ""},
      {std::string("origin"), std::nullopt, vod, ""},
      {std::string("origin"), "mode: origin\n", std::nullopt, ""},
      {std::string("origin"), "vod: 10.0.0.9\nvod: 10.0.0.8\n", std::nullopt, "10.0.0.9"},
      {std::string("origin"), "vod: \n", std::nullopt, ""},
      {std::string("origin"), "vod: 10.0.0.9\r\n", std::nullopt, "10.0.0.9\r"},
      {std::string("origin"), "vod: 10.0.0.9", std::nullopt, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(mode_name(c.mode) + " / " + c.engine.value_or("(no file)"));
    place(c.engine, c.vod);
    std::string result = "unset";
    EXPECT_EQ(test::capture_stdout([&] { result = Utils::get_vod_ip(c.mode); }), "");
    EXPECT_EQ(result, c.expected);
  }

  RestoreAttribute engine_path(Utils::engine);
  Utils::engine = "/usr/local/etc/qor/other.yml";
  vorn::test::write_text(Utils::engine, "vod: 10.0.0.4\n");
  EXPECT_EQ(Utils::get_vod_ip(std::string("origin")), "10.0.0.4");
}

}  // namespace
}  // namespace vorn::utils
