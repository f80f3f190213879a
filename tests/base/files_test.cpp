#include "vorn/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn/base/errors.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, ReadWholeFileAndDirectoryIsAnError) {
  std::ofstream(dir_ + "/a") << std::string("x\0y", 3);
  EXPECT_EQ(read_file(dir_ + "/a"), std::string("x\0y", 3));
  EXPECT_THROW(read_file(dir_), FileError);
  EXPECT_THROW(read_file(dir_ + "/missing"), FileError);
}

TEST_F(Files, ExistsMeansAnythingAtThePath) {
  EXPECT_TRUE(exists(dir_));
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
  replace_file(path, "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, FailedReplaceLeavesOldContent) {
  std::string path = dir_ + "/doc";
  replace_file(path, "old");
  EXPECT_THROW(replace_file(dir_ + "/no-dir/doc", "x"), FileError);
  EXPECT_THROW(replace_file(dir_, "x"), FileError);  // a directory is never replaced
  // A directory where writing fails: the old file stays as it was.
  ::chmod(dir_.c_str(), 0500);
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
  EXPECT_THROW(replace_file(path, std::string(1 << 20, 'x')), FileError);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);
  std::system(("umount " + mnt).c_str());
}

TEST_F(Files, PathLockSerialisesReadModifyWrite) {
  std::string path = dir_ + "/counter";
  replace_file(path, "0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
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
