#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/seams.h"
#include "testing/temp_dir.h"

namespace kestrilo::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. Otherwise an empty dir_ would turn dir_ +
  // "/current.json" into a path at the root of the file system.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Sorted because directory_iterator promises no order. Tests compare the whole list, so a
  // leftover temporary shows up.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_{"kestrilo-files"};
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

#if KESTRILO_TEST_SEAMS
// What the flush of an atomic write saw: the file it flushed and what the
// target held at that moment.
struct SyncSeen {
  int calls = 0;
  struct stat flushed = {};
  std::string target;
  std::string targetThen;
};
SyncSeen syncSeen;

void observeFlush(int fd) {
  ++syncSeen.calls;
  fstat(fd, &syncSeen.flushed);
  Result<std::string> then = ReadFile(syncSeen.target);
  syncSeen.targetThen = then ? *then : then.error().text();
}

TEST_F(FilesTest, AtomicWriteFlushesTheNewContentBeforeTheRename) {
  std::string p = dir_ + "/current.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n").ok());
  syncSeen = SyncSeen();
  syncSeen.target = p;
  Error err;
  {
    test::ScopedFlushObserver observer(observeFlush);
    err = WriteFileAtomic(p, "new\n");
  }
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

// Without the flush the file is still replaced whole: a new file of the
// asked mode under the old name, every byte in it, no temporary left.
TEST_F(FilesTest, AtomicWriteWithoutSyncStillReplacesWhole) {
  std::string p = dir_ + "/launcher-session.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n", {.mode = 0644}).ok());
  struct stat before;
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + "\n";
  syncSeen = SyncSeen();
  syncSeen.target = p;
  Error err;
  {
    test::ScopedFlushObserver observer(observeFlush);
    err = WriteFileAtomic(p, data, {.mode = 0600, .sync = false});
  }
  ASSERT_TRUE(err.ok()) << err.text();

  EXPECT_EQ(syncSeen.calls, 0);
  EXPECT_EQ(*ReadFile(p), data);
  struct stat after;
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(), std::vector<std::string>{"launcher-session.json"});
}
#endif  // KESTRILO_TEST_SEAMS

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingBehind) {
  // A non-empty directory in the way makes the rename fail.
  std::string p = dir_ + "/target";
  ASSERT_TRUE(MakeDirs(p + "/inner", 0755).ok());
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "flushed" : "not flushed");
    Error err = WriteFileAtomic(p, "data", {.sync = sync});
    ASSERT_FALSE(err.ok());
    // rfind at position 0 tests for a prefix. The error names the rename, so the write got that
    // far and had a temporary to remove.
    EXPECT_EQ(err.text().rfind("rename ", 0), 0u) << err.text();
    EXPECT_EQ(Entries(), std::vector<std::string>{"target"});
  }

  Error missing = WriteFileAtomic(dir_ + "/no/such/dir/file", "data");
  EXPECT_TRUE(IsNotExist(missing));
}

TEST_F(FilesTest, PathsHoldingNulAreRefused) {
  using namespace std::string_literals;
  // The system would see only the text before the NUL: "dir_/a".
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a", "a").ok());
  // The s suffix keeps the NUL and what follows it; a plain literal would end there. The cases put
  // the NUL in the middle, at the end and at the start.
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
  // With the umask at 0, a parent made with a wider mode than asked shows up; a umask of 077 would
  // cut 0777 down to 0700 and hide it. It is restored before an ASSERT can return.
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

TEST_F(FilesTest, AtomicFileLeavesNothingUnlessCommitted) {
  const std::string p = dir_ + "/app.zip";
  ASSERT_TRUE(WriteFileAtomic(p, "old").ok());
  {
    // Lives in a block so that it is destroyed without Commit. The checks after the block then
    // find the temporary gone and the old content in place.
    Result<AtomicFile> file = AtomicFile::CreateAt(p, p + ".partial", 0600);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->Write("half").ok());
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.zip", "app.zip.partial"}));
    // A second writer of the same fixed name is refused, not interleaved.
    Result<AtomicFile> second = AtomicFile::CreateAt(p, p + ".partial", 0600);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "open " + p + ".partial: file exists");
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"app.zip"});
  EXPECT_EQ(*ReadFile(p), "old");

  Result<AtomicFile> file = AtomicFile::Create(p);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_TRUE(file->temp_path().starts_with(p + ".tmp-")) << file->temp_path();
  ASSERT_TRUE(file->Write("new").ok());
  ASSERT_TRUE(file->SetMode(0640).ok());
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(Entries(), std::vector<std::string>{"app.zip"});
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  Result<AtomicFile> nowhere = AtomicFile::Create(dir_ + "/none/x");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().text(), "open " + dir_ + "/none/x.tmp-XXXXXX: no such file or directory");
}

// A temporary kept by one writer is taken up by the next, which goes on at
// its end; only a regular file under that very name is.
TEST_F(FilesTest, AtomicFileKeptAndTakenUp) {
  const std::string p = dir_ + "/app.zip";
  {
    Result<AtomicFile> file = AtomicFile::CreateAt(p, p + ".partial", 0600);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->Write("first half, ").ok());
    // After Keep the destructor leaves the temporary on disk.
    ASSERT_TRUE(file->Keep().ok());
  }
  EXPECT_EQ(*ReadFile(p + ".partial"), "first half, ");
  Result<AtomicFile> again = AtomicFile::OpenAt(p, p + ".partial");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Lands after the 12 bytes already there, so the two parts join up.
  ASSERT_TRUE(again->Write("second half").ok());
  ASSERT_TRUE(again->Commit().ok());
  EXPECT_EQ(Entries(), std::vector<std::string>{"app.zip"});
  EXPECT_EQ(*ReadFile(p), "first half, second half");

  // The link leads to the finished file, so a writer let through it could change app.zip. The last
  // check of the test would show that.
  ASSERT_EQ(symlink(p.c_str(), (p + ".link").c_str()), 0);
  ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirs(p + ".dir", 0755).ok());
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {".link", "too many levels of symbolic links"},
      {".fifo", "no such device or address"},  // no reader: refused instead of waiting for one
      {".dir", "is a directory"},
      {".none", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AtomicFile> refused = AtomicFile::OpenAt(p, p + c.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "open " + p + c.name + ": " + c.want);
  }
  EXPECT_EQ(*ReadFile(p), "first half, second half");
}

TEST_F(FilesTest, SyncDirReportsErrors) {
  EXPECT_TRUE(SyncDir(dir_).ok());
  EXPECT_EQ(SyncDir(dir_ + "/none").text(), "open " + dir_ + "/none: no such file or directory");
}

#if KESTRILO_TEST_SEAMS
int refuseWithNoLocks(int, int) {
  errno = ENOLCK;
  return -1;
}
#endif

TEST_F(FilesTest, LockFileIsExclusiveAndSaysWhyItFailed) {
  const std::string p = dir_ + "/launcher.sock.lock";
  Result<LockFile> first = LockFile::Acquire(p, LockFile::Wait::kBlock);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->held());
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock belongs to the open file, so a second lock in this process is refused too.
  Result<LockFile> second = LockFile::Acquire(p, LockFile::Wait::kNoWait);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrLockHeld));
  EXPECT_EQ(second.error().text(), Error::FromErrno("lock", p, EWOULDBLOCK).text());

  *first = LockFile();
  Result<LockFile> again = LockFile::Acquire(p, LockFile::Wait::kNoWait);
  ASSERT_TRUE(again.has_value()) << again.error().text();

#if KESTRILO_TEST_SEAMS
  {
    test::ScopedFlock no_locks(&refuseWithNoLocks);
    Result<LockFile> unsupported = LockFile::Acquire(dir_ + "/other.lock", LockFile::Wait::kBlock);
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_TRUE(Is(unsupported.error(), ErrLockUnsupported));
    EXPECT_EQ(unsupported.error().text(), "lock " + dir_ + "/other.lock: no locks available");
  }
#endif

  Result<LockFile> nowhere = LockFile::Acquire(dir_ + "/none/x.lock", LockFile::Wait::kNoWait);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().text(), "open " + dir_ + "/none/x.lock: no such file or directory");
}

// A file the launcher keeps is read only when it is a regular file: a FIFO
// is never waited on, a link never followed. The lock file is opened alike.
TEST_F(FilesTest, FilesTheLauncherKeepsAreReadOnlyWhenRegular) {
  namespace fs = std::filesystem;
  const std::string target = dir_ + "/target";
  ASSERT_FALSE(WriteFileAtomic(target, "kept\n"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;         // with <p> for the path; empty: read
    std::string lock_error{};  // as a lock file, when it differs
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "kept\n")); }, ""},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "open <p>: not a regular file"},
      {"link to a regular file", [&](const std::string& p) { fs::create_symlink(target, p); },
       "open <p>: too many levels of symbolic links"},
      {"link to a fifo",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p + ".fifo", p);
       },
       "open <p>: too many levels of symbolic links"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "open <p>: not a regular file",
       "open <p>: is a directory"},
      {"missing", [](const std::string&) {}, "open <p>: no such file or directory"},
  };
  auto expected = [](std::string text, const std::string& p) {
    if (size_t at = text.find("<p>"); at != std::string::npos) text.replace(at, 3, p);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/kept-" + std::to_string(&c - cases);
    c.make(p);
    Result<std::string> read = ReadRegularFile(p, 1024);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, "kept\n");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), expected(c.error, p));
      EXPECT_EQ(Is(read.error(), ErrNotRegularFile), c.error.ends_with("not a regular file"));
    }

    // The same file as a lock: only a regular file (or none, which is made) is locked.
    const std::string lock_path = p + ".lock";
    if (c.name != std::string_view("missing")) {
      fs::remove(p);
      c.make(lock_path);
    }
    Result<LockFile> lock = LockFile::Acquire(lock_path, std::chrono::milliseconds(50));
    if (c.error.empty() || c.name == std::string_view("missing")) {
      ASSERT_TRUE(lock) << lock.error().text();
      struct stat st;
      ASSERT_EQ(lstat(lock_path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    } else {
      const std::string lock_error = expected(c.lock_error.empty() ? c.error : c.lock_error, lock_path);
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().text(), lock_error);
      EXPECT_FALSE(Is(lock.error(), ErrLockHeld));
      Result<LockFile> at_once = LockFile::Acquire(lock_path, LockFile::Wait::kNoWait);
      ASSERT_FALSE(at_once);
      EXPECT_EQ(at_once.error().text(), lock_error);
    }
  }
  // The file it led to is as it was.
  EXPECT_EQ(*ReadFile(target), "kept\n");
}

#if KESTRILO_TEST_SEAMS
// flock that lets go of `heldElsewhere` after the third try.
LockFile* heldElsewhere = nullptr;
int flockTries = 0;
int releasingFlock(int fd, int operation) {
  if (++flockTries == 4) *heldElsewhere = LockFile();
  return ::flock(fd, operation);
}
#endif

// A bounded wait takes a lock that is let go within the bound, and otherwise
// ends with an error that names the lock file and says how long it waited.
TEST_F(FilesTest, LockWaitIsBounded) {
  const std::string p = dir_ + "/releases.json.lock";
  // Another open file description holds it, as another process would.
  Result<LockFile> other = LockFile::Acquire(p, LockFile::Wait::kNoWait);
  ASSERT_TRUE(other) << other.error().text();

  Result<LockFile> refused = LockFile::Acquire(p, std::chrono::milliseconds(150));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrLockHeld));
  EXPECT_EQ(refused.error().text(), "lock " + p + ": still held elsewhere after 150ms");
  refused = LockFile::Acquire(p, std::chrono::seconds(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "lock " + p + ": still held elsewhere after 0s");

#if KESTRILO_TEST_SEAMS
  // Let go while the waiter waits (after its third try): taken at the next.
  heldElsewhere = &*other;
  flockTries = 0;
  {
    test::ScopedFlock releasing(&releasingFlock);
    Result<LockFile> taken = LockFile::Acquire(p, std::chrono::seconds(60));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(taken->held());
    EXPECT_EQ(flockTries, 4);
    EXPECT_FALSE(other->held());
  }

  // No lock support is not waited out.
  {
    test::ScopedFlock no_locks(&refuseWithNoLocks);
    Result<LockFile> unsupported = LockFile::Acquire(dir_ + "/other.lock", std::chrono::seconds(60));
    ASSERT_FALSE(unsupported);
    EXPECT_TRUE(Is(unsupported.error(), ErrLockUnsupported));
    EXPECT_EQ(unsupported.error().text(), "lock " + dir_ + "/other.lock: no locks available");
  }
#endif
}

// RemoveTree never follows a link and never needs a descriptor per level.
TEST_F(FilesTest, RemoveTree) {
  namespace fs = std::filesystem;
  auto put = [](const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    ASSERT_TRUE(WriteFileAtomic(p, "x").ok());
  };
  const std::string outside = dir_ + "/outside";
  put(outside + "/keep");
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the root to remove
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"a missing root", [&] { return dir_ + "/none"; }, ""},
      {"a plain file", [&] { put(dir_ + "/file"); return dir_ + "/file"; }, ""},
      {"a link to outside inside the tree",
       [&] {
         put(dir_ + "/t1/a/b");
         fs::create_directory_symlink(outside, dir_ + "/t1/a/out");
         fs::create_symlink(outside + "/keep", dir_ + "/t1/keep");
         return dir_ + "/t1";
       },
       ""},
      {"the root itself a link to outside",
       [&] {
         fs::create_directory_symlink(outside, dir_ + "/t2");
         return dir_ + "/t2";
       },
       ""},
      {"deeper than the descriptors allowed",
       [&] {
         // Far deeper than the limit set below: a walk holding one
         // descriptor per level would run out.
         std::string p = dir_ + "/t3";
         fs::create_directories(p);
         int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
         for (int i = 0; i < 300; ++i) {
           EXPECT_EQ(mkdirat(fd, "d", 0755), 0);
           int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
           close(fd);
           fd = next;
         }
         EXPECT_EQ(openat(fd, "leaf", O_CREAT | O_WRONLY, 0644) >= 0, true);
         close(fd);
         return p;
       },
       ""},
  };
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.make();
    struct rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Error err = RemoveTree(root);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(err.text(), c.want_error);
    struct stat st;
    EXPECT_NE(lstat(root.c_str(), &st), 0) << root << " is still there";
    EXPECT_EQ(*ReadFile(outside + "/keep"), "x");
  }
}

#if KESTRILO_TEST_SEAMS
// A tree moved while it is being removed: the walk notices on its way back up
// and stops, rather than removing in the directory it now finds itself in.
TEST_F(FilesTest, RemoveTreeStopsWhenTheTreeMoves) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/tree/a/b");
  fs::create_directories(dir_ + "/elsewhere");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/elsewhere/keep", "x").ok());
  static std::string moveFrom, moveTo;
  moveFrom = dir_ + "/tree/a";
  moveTo = dir_ + "/elsewhere/a";
  Error err;
  {
    test::ScopedTreeClimbHook move([](const std::string& emptied) {
      if (emptied.ends_with("/a/b")) {
        EXPECT_EQ(rename(moveFrom.c_str(), moveTo.c_str()), 0);
      }
    });
    err = RemoveTree(dir_ + "/tree");
  }
  EXPECT_EQ(err.text(), "remove " + dir_ + "/tree/a: stale file handle");
  EXPECT_EQ(*ReadFile(dir_ + "/elsewhere/keep"), "x");
  EXPECT_TRUE(fs::exists(dir_ + "/elsewhere"));
}
#endif  // KESTRILO_TEST_SEAMS

TEST_F(FilesTest, RemoveStaleTemporariesTakesOnlyTheOwnersTemporaries) {
  namespace fs = std::filesystem;
  // a1 and b2 belong to the two owners passed below, c3 to a name that is not passed. The last
  // name has nothing after its dash and does not count as a temporary.
  for (const char* name : {"current.json.tmp-a1", "current.json.bak.tmp-b2", "current.json", "other.tmp-c3",
                           "current.json.tmp-"}) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, "x").ok());
  }
  // Both names match, yet the directory is left alone, while the link is removed as a link and its
  // target stays.
  fs::create_directories(dir_ + "/current.json.tmp-dir");
  fs::create_directories(dir_ + "/outside");
  fs::create_symlink(dir_ + "/outside", dir_ + "/current.json.tmp-link");
  // An Error is true when it holds a failure, so false means success.
  EXPECT_FALSE(RemoveStaleTemporaries(dir_, {"current.json", "current.json.bak"}));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"current.json", "current.json.tmp-", "current.json.tmp-dir",
                                                 "other.tmp-c3", "outside"}));
  EXPECT_FALSE(RemoveStaleTemporaries(dir_ + "/none", {"current.json"}));
}

}  // namespace
}  // namespace kestrilo::files
