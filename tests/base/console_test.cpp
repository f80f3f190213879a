#include "vorn/base/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "vorn/base/logging.hpp"

namespace vorn {
namespace {

// A file in place of standard output and standard error, as a service's
// two outputs share the one stream of the journal.
class OutputFile {
 public:
  OutputFile() {
    char path[] = "/tmp/vorn-console-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
  }
  ~OutputFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // "DEVICE:INODE" of the file, as JOURNAL_STREAM names a stream.
  std::string stream_name() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  // What `body` writes to standard output and error, with JOURNAL_STREAM
  // set to `journal` (unset when none).
  std::string written(const std::optional<std::string>& journal, const std::function<void()>& body) {
    flush_standard_streams();
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
    if (journal) ::setenv("JOURNAL_STREAM", journal->c_str(), 1);
    body();
    ::unsetenv("JOURNAL_STREAM");
    flush_standard_streams();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Lines of every kind, on the console and through a logger on standard error.
void every_kind() {
  say("plain");
  say_warning("[WARN] careful");
  say_error("[ERRO] broken");
  say(Kind::error, "first\nsecond\n\nafter a blank");
  say(Kind::plain, "plain again");
  log::Logger& logger = log::Logger::get("console-test");
  logger.set_propagate(false);
  if (!logger.has_handlers()) logger.add_stderr_handler("%(levelname)s:%(name)s:%(message)s");
  logger.set_level(log::Level::debug);
  logger.info("told");
  logger.warning("warned");
  logger.error("failed");
}

const std::string kUnmarked =
    "plain\n[WARN] careful\n[ERRO] broken\nfirst\nsecond\n\nafter a blank\nplain again\n"
    "INFO:console-test:told\nWARNING:console-test:warned\nERROR:console-test:failed\n";

TEST(Console, UnderTheJournalErrorsAndWarningsCarryTheirPriority) {
  OutputFile file;
  EXPECT_EQ(file.written(file.stream_name(), every_kind),
            "plain\n<4>[WARN] careful\n<3>[ERRO] broken\n<3>first\n<3>second\n\n<3>after a blank\nplain again\n"
            "INFO:console-test:told\n<4>WARNING:console-test:warned\n<3>ERROR:console-test:failed\n");
}

// JOURNAL_STREAM names the journal's stream only when it is the stream the
// line is written to; anything else leaves every line as it stands.
TEST(Console, OutsideTheJournalEveryLineStandsAsWritten) {
  OutputFile file, other;
  const std::string name = file.stream_name();
  const std::string device = name.substr(0, name.find(':'));
  const std::string inode = name.substr(name.find(':') + 1);
  const std::optional<std::string> cases[] = {
      std::nullopt,                             // no journal
      other.stream_name(),                      // another stream
      device + ":" + inode + "x",               // not a number
      device + ":",                             // no inode
      ":" + inode,                              // no device
      inode,                                    // no colon
      "",                                       // empty
      device + ":" + std::to_string(std::stoull(inode) + 1),
  };
  for (const auto& journal : cases) {
    EXPECT_EQ(file.written(journal, every_kind), kUnmarked) << (journal ? *journal : "unset");
  }
}

TEST(Console, OnlyTheDescriptorThatIsTheJournalsStreamIsMarked) {
  OutputFile file, other;
  const std::string name = file.stream_name();
  ::setenv("JOURNAL_STREAM", name.c_str(), 1);
  EXPECT_TRUE(writes_to_journal(file.fd()));
  EXPECT_FALSE(writes_to_journal(other.fd()));
  EXPECT_FALSE(writes_to_journal(-1));
  EXPECT_EQ(journal_lines(Kind::warning, file.fd(), "a\nb\n"), "<4>a\n<4>b\n");
  EXPECT_EQ(journal_lines(Kind::plain, file.fd(), "a"), "a");
  EXPECT_EQ(journal_lines(Kind::error, other.fd(), "a"), "a");
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(writes_to_journal(file.fd()));
}

// A stream marked as one of error lines writes each line whole with its
// prefix; a flush in the middle of a line gives its rest no second prefix.
TEST(Console, AMarkedStreamPrefixesEachOfItsLines) {
  OutputFile file;
  std::stringbuf own;
  std::ostream stream(&own);
  const std::string out = file.written(file.stream_name(), [&] {
    mark_stream_lines(stream, 1, Kind::error);
    stream << "usage: one\n" << "part" << std::flush << " of a line\n\n" << "last" << std::endl;
  });
  EXPECT_EQ(out, "<3>usage: one\n<3>part of a line\n\n<3>last\n");
  EXPECT_EQ(own.str(), "");

  // Outside the journal the stream keeps its own buffer.
  std::ostringstream unmarked;
  EXPECT_EQ(file.written(std::nullopt,
                         [&] {
                           mark_stream_lines(unmarked, 1, Kind::error);
                           unmarked << "usage: one\n";
                         }),
            "");
  EXPECT_EQ(unmarked.str(), "usage: one\n");
}

}  // namespace
}  // namespace vorn
