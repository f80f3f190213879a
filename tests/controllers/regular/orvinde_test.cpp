#include "vorn/controllers/regular/orvinde.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_tool.hpp"
#include "support/live_filter.hpp"
#include "support/sandbox_fixture.hpp"

namespace vorn::controllers::regular {
namespace {

using test::read_text;
using test::run_capture;
using test::write_text;

namespace fs = std::filesystem;

class Restore : public test::SandboxTest {
 protected:
  // The path is worked out before TMPDIR changes, because temp_directory_path() reads that
  // variable itself. The process id keeps test programs running side by side apart.
  void SetUp() override {
    SandboxTest::SetUp();
    tmp_ = fs::temp_directory_path() / ("vorn-restore-test-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
    // An unset variable is kept as an empty string, which TearDown takes as the sign to unset it
    // again.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(tmp_);
  }
  bool temporary_directory_empty() const { return fs::is_empty(tmp_); }

  fs::path tmp_;
  std::string old_tmpdir_;
  RegularController controller{utils::ModePair{"origin", "10.0.0.1"}, nullptr};
};

TEST_F(Restore, RulesReplaceTheTablesTheyName) {
  run_capture({"iptables", "-A", "INPUT", "-s", "10.0.0.9", "-j", "DROP"});
  auto failure = controller.load_iptables_rules(
      {"*filter", ":INPUT ACCEPT [0:0]", "-A INPUT -s 10.0.0.7/32 -j ACCEPT", "COMMIT", ""});
  EXPECT_FALSE(failure) << failure->text();
  std::string saved = run_capture({"iptables-save", "-t", "filter"});
  EXPECT_NE(saved.find("-A INPUT -s 10.0.0.7/32 -j ACCEPT\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("10.0.0.9"), std::string::npos) << saved;
  EXPECT_TRUE(temporary_directory_empty());
}

TEST_F(Restore, RefusedRestoreIsReturnedAndChangesNothing) {
  run_capture({"iptables", "-A", "INPUT", "-s", "10.0.0.9", "-j", "DROP"});
  const std::string before = test::saved_table("filter", test::Counters::zeroed);
  auto failure = controller.load_iptables_rules({"*filter", "-A INPUT -s 10.0.0.7 -j NO-SUCH-TARGET", "COMMIT"});
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is<CommandFailed>());
  EXPECT_NE(failure->text().find("iptables-restore"), std::string::npos) << failure->text();
  EXPECT_EQ(test::saved_table("filter", test::Counters::zeroed), before);
  EXPECT_TRUE(temporary_directory_empty());
}

TEST_F(Restore, LinesAreJoinedIntoAPrivateFileThatIsRemovedAfterwards) {
  // The fake gets the parent directory, and the log lies there too, since an extra entry in tmp_
  // would break the emptiness check.
  test::FakeTools tools(tmp_.parent_path().string());
  // A stand-in that keeps what it was given: the file's mode and content.
  const std::string log = tmp_.string() + "/../restore-seen-" + std::to_string(::getpid());
  write_text(tools.dir() + "/iptables-restore",
             "#!/bin/sh\n[ \"$1\" = --verbose ] || exit 9\nstat -c %a \"$2\" >>'" + log + "'\ncat \"$2\" >>'" + log +
                 "'\necho '|' >>'" + log + "'\n");
  fs::permissions(tools.dir() + "/iptables-restore", fs::perms(0755));
  const struct {
    std::vector<std::string> lines;
    std::string content;
  } cases[] = {{{}, ""}, {{"*filter", "COMMIT"}, "*filter\nCOMMIT"}, {{"*filter", "COMMIT", ""}, "*filter\nCOMMIT\n"}};
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_FALSE(controller.load_iptables_rules(c.lines));
    // The script appends, so the log grows from case to case. The second case adds 600, *filter
    // and COMMIT, with the bar directly after COMMIT because the content has no final newline.
    expected += "600\n" + c.content + "|\n";
    EXPECT_TRUE(temporary_directory_empty());
  }
  EXPECT_EQ(read_text(log), expected);
  fs::remove(log);
}

TEST_F(Restore, MissingProgramIsRaisedAndLeavesNoFile) {
  test::FakeTools tools(tmp_.parent_path().string());
  const char* path = std::getenv("PATH");
  std::string old = path;
  ::setenv("PATH", tools.dir().c_str(), 1);
  // PATH holds just the fake directory, to which no iptables-restore was added. A failed start is
  // thrown, whereas a refusal by the running program is returned.
  EXPECT_THROW(controller.load_iptables_rules({"*filter", "COMMIT"}), StartFailure);
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(temporary_directory_empty());
}

TEST(RegularControllerConstruction, KeepsModeAndLoaderAsGiven) {
  struct Loader : EdgePeerLoader {
    void kelbrin(const utils::ModeValue&) override {}
  };
  auto loader = std::make_shared<Loader>();
  RegularController pair(utils::ModePair{"edge", "10.0.0.1"}, loader);
  EXPECT_EQ(std::get<utils::ModePair>(pair.mode), (utils::ModePair{"edge", "10.0.0.1"}));
  EXPECT_EQ(pair.kelbrin, loader);
  RegularController name(std::string("origin"), nullptr);
  EXPECT_EQ(std::get<std::string>(name.mode), "origin");
  EXPECT_EQ(name.kelbrin, nullptr);
}

}  // namespace
}  // namespace vorn::controllers::regular
