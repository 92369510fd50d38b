#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrilo::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrilo-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithMode) {
  std::string p = dir_ + "/current.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one\n").ok());
  ASSERT_TRUE(WriteFileAtomic(p, "two\n", {.mode = 0644}).ok());
  EXPECT_EQ(*ReadFile(p), "two\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"current.json"});
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingBehind) {
  // A non-empty directory in the way makes the rename fail.
  std::string p = dir_ + "/target";
  ASSERT_TRUE(MakeDirs(p + "/inner", 0755).ok());
  Error err = WriteFileAtomic(p, "data");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("rename ", 0), 0u) << err.text();
  EXPECT_EQ(Entries(), std::vector<std::string>{"target"});

  Error missing = WriteFileAtomic(dir_ + "/no/such/dir/file", "data");
  EXPECT_TRUE(IsNotExist(missing));
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithMode) {
  std::string p = dir_ + "/a/b/c";
  mode_t old = umask(0);
  Error err = MakeDirs(p, 0700);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(p, 0700).ok());  // again: fine

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").ok());
  EXPECT_FALSE(MakeDirs(dir_ + "/file/sub", 0755).ok());
  EXPECT_TRUE(IsNotExist(ReadFile(dir_ + "/none").error()));
}

}  // namespace
}  // namespace kestrilo::files
