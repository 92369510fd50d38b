#include "base/files.h"

#include "base/files_internal.h"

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

// What the flush of an atomic write saw: the file it flushed and what the
// target held at that moment.
struct SyncSeen {
  int calls = 0;
  struct stat flushed = {};
  std::string target;
  std::string targetThen;
};
SyncSeen syncSeen;

int observingSync(int fd) {
  ++syncSeen.calls;
  fstat(fd, &syncSeen.flushed);
  Result<std::string> then = ReadFile(syncSeen.target);
  syncSeen.targetThen = then ? *then : then.error().text();
  return SyncToDisk(fd);
}

TEST_F(FilesTest, AtomicWriteFlushesTheNewContentBeforeTheRename) {
  std::string p = dir_ + "/current.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n").ok());
  syncSeen = SyncSeen();
  syncSeen.target = p;
  internal::SyncFn saved = internal::syncBeforeRename;
  internal::syncBeforeRename = observingSync;
  Error err = WriteFileAtomic(p, "new\n");
  internal::syncBeforeRename = saved;
  ASSERT_TRUE(err.ok()) << err.text();

  EXPECT_EQ(syncSeen.calls, 1);
  // The flushed file is the one now in place, and the flush came while the
  // old content was still there.
  struct stat now;
  ASSERT_EQ(stat(p.c_str(), &now), 0);
  EXPECT_EQ(syncSeen.flushed.st_ino, now.st_ino);
  EXPECT_EQ(syncSeen.flushed.st_size, 4);
  EXPECT_EQ(syncSeen.targetThen, "old\n");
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

TEST_F(FilesTest, PathsHoldingNulAreRefused) {
  using namespace std::string_literals;
  // The system would see only the text before the NUL: "dir_/a".
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a", "a").ok());
  for (const std::string& p : {dir_ + "/a\0/b"s, dir_ + "/a\0"s, "\0"s + dir_ + "/a"}) {
    SCOPED_TRACE(p.find('\0'));
    EXPECT_EQ(MakeDirs(p, 0700).text(), "mkdir " + p + ": invalid argument");
    Result<std::string> read = ReadFile(p);
    ASSERT_FALSE(read.has_value()) << *read;
    EXPECT_EQ(read.error().text(), "open " + p + ": invalid argument");
    EXPECT_EQ(WriteFileAtomic(p, "x").text(), "open " + p + ": invalid argument");
    EXPECT_EQ(Entries(), std::vector<std::string>{"a"});
    EXPECT_EQ(*ReadFile(dir_ + "/a"), "a");
  }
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
