/*
 * Checks the file helpers on a real directory: what read_file accepts and how much of it, how
 * replace_file swaps in new text, how StaleTemporarySweep batches the clean-up and how lock_path
 * orders writers. The Files fixture gives each test a fresh directory and deletes it afterwards,
 * so a test can count directory entries to learn whether a temporary was left behind. Temporaries
 * sit beside their target as ".NAME.tmp-" plus a suffix, and several tests plant such names or
 * look for them. Some checks depend on the user's rights: the owner test needs root, the
 * write-protected directory shows something only without it.
 */
#include "vorn/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/timing.hpp"
#include "vorn/base/errors.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/vorn-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, ReadWholeFileAndDirectoryIsAnError) {
  // The length of 3 keeps the zero byte; built from the literal alone, the string would end after
  // x. The unnamed stream closes at the end of the statement, so the bytes are in the file before
  // it is read.
  std::ofstream(dir_ + "/a") << std::string("x\0y", 3);
  EXPECT_EQ(read_file(dir_ + "/a"), std::string("x\0y", 3));
  EXPECT_THROW(read_file(dir_), FileError);
  EXPECT_THROW(read_file(dir_ + "/missing"), FileError);
}

TEST_F(Files, OnlyRegularFilesAreReadAndNeverBlock) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/fifo", "Not a regular file: '" + dir_ + "/fifo'"},  // no writer: would block for ever
      {"/dev/zero", "Not a regular file: '/dev/zero'"},             // would read until memory is gone
      {"/dev/null", "Not a regular file: '/dev/null'"},
      {dir_, "Is a directory: '" + dir_ + "'"},
      {dir_ + "/missing", "No such file or directory: '" + dir_ + "/missing'"},
  };
  // ADD_FAILURE records a failure without leaving the loop, so one path wrongly read does not hide
  // the cases after it.
  for (const auto& c : cases) {
    try {
      read_file(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::ofstream(dir_ + "/real") << "text";
  fs::create_symlink(dir_ + "/real", dir_ + "/link");
  EXPECT_EQ(read_file(dir_ + "/link"), "text");  // a link to a regular file is read
}

TEST_F(Files, ReadIsCappedInSize) {
  const std::string path = dir_ + "/doc";
  std::ofstream(path) << "0123456789";
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9.
  EXPECT_EQ(read_file(path, 10), "0123456789");
  try {
    read_file(path, 9);
    ADD_FAILURE() << "read past the cap";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "File larger than 9 bytes: '" + path + "'");
  }
  static_assert(kSmallFileCap == 1024 * 1024 && kDocumentCap == 64 * 1024 * 1024);
  // One byte over the small cap, 1048577 bytes, fails when that cap is passed and is read whole
  // under the default.
  std::ofstream(path) << std::string(kSmallFileCap + 1, 'x');
  EXPECT_THROW(read_file(path, kSmallFileCap), FileError);
  EXPECT_EQ(read_file(path).size(), kSmallFileCap + 1);  // documents may be larger
}

TEST_F(Files, ExistsMeansAnythingAtThePath) {
  EXPECT_TRUE(exists(dir_));
  // The link's target does not exist, so a check that followed links would answer false here.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_TRUE(exists(dir_ + "/dangling"));
  EXPECT_FALSE(exists(dir_ + "/missing"));
}

TEST_F(Files, ReplaceKeepsModeAndLeavesNoTemporary) {
  std::string path = dir_ + "/doc";
  replace_file(path, "one");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(path.c_str(), 0600);
  // The mode set by hand must carry over to the new text; falling back to the 0644 of a new file
  // would open a private file to others.
  replace_file(path, "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path), "two");
  // The one entry is the document itself; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, ReplaceKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  const std::string path = dir_ + "/doc";
  replace_file(path, "one");
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  // Set after chown, which can clear the set-ID bits. The mask 07777 below keeps the 02000 bit in
  // the comparison; 0777 would drop it.
  ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
  replace_file(path, "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(read_file(path), "two");
}

TEST_F(Files, ReplaceWritesThroughLinksToTheirTarget) {
  fs::create_directory(dir_ + "/real");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
    std::string target;
  } cases[] = {
      {"relative link", {{"doc", "real/doc"}}, "real/doc"},
      {"absolute link", {{"doc", dir_ + "/real/doc"}}, "real/doc"},
      {"chain of links", {{"doc", "hop"}, {"hop", "real/../real/doc"}}, "real/doc"},
      {"dangling link", {{"doc", "real/new"}}, "real/new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target directory for each case, so that the count at the end sees only what this
    // case wrote.
    fs::remove_all(dir_ + "/real");
    fs::create_directory(dir_ + "/real");
    if (std::string(c.name) != "dangling link") std::ofstream(dir_ + "/" + c.target) << "old";
    for (const auto& [link, to] : c.links) {
      // The case before has left a link named doc, and create_symlink fails on a name that is
      // taken. fs::remove deletes the link, not its target.
      fs::remove(dir_ + "/" + link);
      fs::create_symlink(to, dir_ + "/" + link);
    }
    replace_file(dir_ + "/doc", "new");
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir_ + "/" + link)) << link;
      EXPECT_EQ(fs::read_symlink(dir_ + "/" + link), to);
    }
    EXPECT_EQ(read_file(dir_ + "/" + c.target), "new");
    EXPECT_EQ(read_file(dir_ + "/doc"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/real"), fs::directory_iterator()), 1);
  }
}

TEST_F(Files, ReplaceRemovesTemporariesOfAKilledWriter) {
  const std::string path = dir_ + "/ipset.json";
  replace_file(path, "old");
  std::ofstream(dir_ + "/.other.json.tmp-abcdef") << "another file's";  // not this path's
  std::ofstream(dir_ + "/.ipset.json.keep") << "not a temporary";
  // Counts the entries whose names start with this path's temporary prefix; rfind from position 0
  // can match only at the start of the name.
  auto temporaries = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().rfind(".ipset.json.tmp-", 0) == 0) ++n;
    return n;
  };
  int kills_that_left_one = 0;
  for (int round = 0; round < 10; ++round) {
    // The text is 16777216 bytes, large enough for a write to last while the kill is being aimed
    // at it.
    test::ChildProcess writer({LOCK_HELPER_PATH, "replace", path, std::to_string(16 << 20)});
    ASSERT_EQ(writer.read_line(), "writing");
    // Killed while it writes a temporary, at a later moment of it in each
    // round (or of a later write: a kill that misses one still tests the rest).
    ASSERT_TRUE(test::eventually([&] { return temporaries() > 0; }));
    // The delays run from 0 to 27 ms in steps of 3, so the kills fall at different points of the
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait(), 128 + SIGKILL);
    if (temporaries() > 0) ++kills_that_left_one;
    const std::string old = read_file(path);  // whole: the old or a complete new text
    EXPECT_TRUE(old == "old" || old == std::string(16 << 20, 'x'));
    // A later write by a living process clears what the killed one left, and resets the text for
    // the next round.
    replace_file(path, "old");
    EXPECT_EQ(temporaries(), 0);
  }
  EXPECT_GT(kills_that_left_one, 0) << "no kill hit a write; the test showed nothing";
  EXPECT_TRUE(fs::exists(dir_ + "/.other.json.tmp-abcdef"));
  EXPECT_TRUE(fs::exists(dir_ + "/.ipset.json.keep"));
}

// A batch lists the directory once: the writes inside it remove the stale
// temporaries of their own targets found then, leave every other file, and
// once the batch is over each write lists the directory again.
TEST_F(Files, ASweepRemovesTheStaleTemporariesOfEachTargetWritten) {
  for (const char* name : {".a.conf.tmp-abcdef", ".a.conf.tmp-ghijkl", ".b.conf.tmp-abcdef",
                           ".c.conf.tmp-abcdef", ".a.conf.tmp-abc", ".a.conf.keep"})
    std::ofstream(dir_ + "/" + name) << "left";
  {
    // Both sweeps and the writes below spell the same directory differently ("/./", plain, "//"),
    // so matching has to go by the directory meant and not by its text. The second sweep checks
    // that batches may nest.
    const StaleTemporarySweep sweep(dir_ + "/./");
    const StaleTemporarySweep nested(dir_);
    replace_file(dir_ + "/a.conf", "a");
    replace_file(dir_ + "//b.conf", "b");
    EXPECT_FALSE(fs::exists(dir_ + "/.a.conf.tmp-abcdef"));
    EXPECT_FALSE(fs::exists(dir_ + "/.a.conf.tmp-ghijkl"));
    EXPECT_FALSE(fs::exists(dir_ + "/.b.conf.tmp-abcdef"));
    EXPECT_TRUE(fs::exists(dir_ + "/.c.conf.tmp-abcdef"));  // c.conf is not written
    EXPECT_TRUE(fs::exists(dir_ + "/.a.conf.tmp-abc"));     // not the form of a temporary
    EXPECT_TRUE(fs::exists(dir_ + "/.a.conf.keep"));
  }
  // Planted after both sweeps have ended, so only a new listing of the directory can find it.
  std::ofstream(dir_ + "/.a.conf.tmp-mnopqr") << "left after the batch";
  replace_file(dir_ + "/a.conf", "a again");
  EXPECT_FALSE(fs::exists(dir_ + "/.a.conf.tmp-mnopqr"));
  replace_file(dir_ + "/c.conf", "c");
  EXPECT_FALSE(fs::exists(dir_ + "/.c.conf.tmp-abcdef"));
  EXPECT_EQ(read_file(dir_ + "/a.conf"), "a again");
  EXPECT_EQ(read_file(dir_ + "/b.conf"), "b");
}

TEST_F(Files, FailedReplaceLeavesOldContent) {
  std::string path = dir_ + "/doc";
  replace_file(path, "old");
  EXPECT_THROW(replace_file(dir_ + "/no-dir/doc", "x"), FileError);
  EXPECT_THROW(replace_file(dir_, "x"), FileError);  // a directory is never replaced
  // A directory where writing fails: the old file stays as it was.
  ::chmod(dir_.c_str(), 0500);
  // Root ignores the permission bits, so the write would succeed for it. The mode is restored
  // afterwards so that the directory's entries can be removed.
  if (::geteuid() != 0) {
    EXPECT_THROW(replace_file(path, "new"), FileError);
  }
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(read_file(path), "old");
}

TEST_F(Files, FullDiskLeavesOldContent) {
  // A tiny filesystem that cannot hold the new text.
  std::string mnt = dir_ + "/small";
  fs::create_directory(mnt);
  if (std::system(("mount -t tmpfs -o size=16k tmpfs " + mnt + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small filesystem here";
  }
  std::string path = mnt + "/doc";
  replace_file(path, "old");
  // 1048576 bytes cannot fit into 16 KiB, so the write fails part way; the old text must stand and
  // the partial temporary must be gone.
  EXPECT_THROW(replace_file(path, std::string(1 << 20, 'x')), FileError);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);
  // A mount point cannot be removed, so it is unmounted before TearDown deletes the tree.
  std::system(("umount " + mnt).c_str());
}

TEST_F(Files, PathLockSerialisesReadModifyWrite) {
  std::string path = dir_ + "/counter";
  replace_file(path, "0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Held to the end of the loop body, so it covers both the read and the write. Without it
        // two threads could read the same number and one increment would be lost: 8 threads times
        // 50 rounds must give exactly 400.
        auto lock = lock_path(dir_ + "/./counter");  // same file, other spelling
        int n = std::stoi(read_file(path));
        replace_file(path, std::to_string(n + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(path), "400");
}

}  // namespace
}  // namespace vorn
