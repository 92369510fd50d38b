/*
 * Tests reading, writing and changing the pointer file in a real temporary directory, by exact
 * bytes, file modes, error texts and the files left beside it. Most tests set up the disk with
 * small helpers, call the code, then inspect the result with plain stream and stat calls, so that
 * a fault in the reader cannot hide one in the writer. One table of unusable main files serves two
 * tests, first with a good backup and then without a usable one. The concurrency tests treat
 * CurrentVersion as a counter raised by threads and by child copies of this binary, which wait on
 * a pipe until the parent closes it; a lost change shows as a count that is too low.
 */
#include "update/pointer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/os.h"
#include "testing/seams.h"
#include "testing/temp_dir.h"
#include "update/pointer_internal.h"

// POSIX leaves the declaration of environ to the program. ConcurrentProcessesLoseNoChange copies
// it, so that its children keep the parent's environment and gain two variables.
extern char** environ;

namespace kestrilo::update {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so pointer, backup, lock and temporaries
// of one test are not seen by the next.
class PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the pointer would become /current.json at the root of the file system. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/current.json";
    // The suffixes .bak, .lock and .tmp- are spelled out in this file rather than taken from the
    // code under test, so a change of naming there makes these tests fail.
    backup_ = path_ + ".bak";
  }

  // A file that cannot be opened gives an empty string, just as an empty file does. Tests for
  // which the difference matters ask Exists as well.
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates in place, so a file that is already there keeps its mode. The stream is flushed and
  // closed when the function returns, before the caller goes on to the code under test.
  static void Put(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    // lstat looks at the name itself: a dangling link or a FIFO counts as present, and nothing is
    // opened that could block.
    return lstat(p.c_str(), &st) == 0;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    // 0 stands for a file that cannot be examined, so a comparison with 0600 fails for a missing
    // file.
    if (stat(p.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600.
    return st.st_mode & 07777;
  }
  // Names in the directory that look like temporary files of a write.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      // Matches anywhere in the name, so a temporary of the backup, such as
      // current.json.bak.tmp-987654, is found as well as one of the pointer.
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  test::TempDir tmp_{"kestrilo-pointer"};
  std::string dir_;
  std::string path_;
  std::string backup_;
};

// ASSERT macros cannot be used in a function that returns a value, so a bad text marks the test as
// failed and the caller goes on with a default Time.
Time At(const char* text) {
  Result<Time> t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time());
}

// Version and app path are both filled, which the reader demands of a complete record. The version
// also goes into the path and the last known good version; the previous and pending fields stay
// empty.
CurrentPointer Sample(std::string version = "1.4.2") {
  CurrentPointer p;
  p.CurrentVersion = version;
  p.CurrentAppPath = "versions/" + version;
  p.Channel = "stable";
  // The fraction shows that half a second is written back as .5 with no zeros added.
  p.UpdatedAt = At("2026-01-15T09:30:00.5Z");
  p.LastKnownGoodVersion = version;
  return p;
}

// Later tests compare files with EncodeCurrentPointer, which would agree with itself whatever it
// produced. The literals here and in the next test tie key order, indentation and the final
// newline to a fixed form. An Error converts to true on failure, so ASSERT_FALSE means the write
// succeeded.
TEST_F(PointerTest, FirstWriteHasTheExactFileFormAndNoBackup) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  EXPECT_EQ(Slurp(path_),
            "{\n"
            "  \"currentVersion\": \"1.4.2\",\n"
            "  \"currentAppPath\": \"versions/1.4.2\",\n"
            "  \"previousVersion\": \"\",\n"
            "  \"previousAppPath\": \"\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"updatedAt\": \"2026-01-15T09:30:00.5Z\",\n"
            "  \"lastKnownGoodVersion\": \"1.4.2\",\n"
            "  \"pendingVersion\": \"\"\n"
            "}\n");
  EXPECT_EQ(Mode(path_), 0600u);
  // A backup holds the bytes a write replaced, and here there was nothing to replace.
  EXPECT_FALSE(Exists(backup_));
  EXPECT_TRUE(TempFiles().empty());
}

// Fields left unset are written as empty strings rather than omitted, and a default time is
// written as the first second of year 1.
TEST_F(PointerTest, WritesZeroTimeEveryKeyAndEscapes) {
  CurrentPointer p;
  p.CurrentVersion = "<1&2>";
  // The lone byte 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD. The
  // two Unicode line separators are written as escapes, as are the quote, the backslash and the
  // newline.
  p.CurrentAppPath = "a\u2028b\u2029c\xff\"\\\n";
  ASSERT_FALSE(WriteCurrentPointer(path_, p));
  EXPECT_EQ(Slurp(path_),
            "{\n"
            "  \"currentVersion\": \"\\u003c1\\u00262\\u003e\",\n"
            "  \"currentAppPath\": \"a\\u2028b\\u2029c\\ufffd\\\"\\\\\\n\",\n"
            "  \"previousVersion\": \"\",\n"
            "  \"previousAppPath\": \"\",\n"
            "  \"channel\": \"\",\n"
            "  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"lastKnownGoodVersion\": \"\",\n"
            "  \"pendingVersion\": \"\"\n"
            "}\n");
}

TEST_F(PointerTest, WriteKeepsOldBytesAsBackupAndSetsModes) {
  // The double space and the absent keys are something the encoder would not produce, so equality
  // with the backup proves a copy of the bytes and not a decoded and re-encoded record.
  const std::string old = "{\"currentVersion\":\"1.0.0\",  \"currentAppPath\":\"versions/1.0.0\"}";
  Put(path_, old);
  // Starting from 0644 shows that 0600 on both files is set by the write and not carried over from
  // the old file.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  CurrentPointer next = Sample("2.0.0");
  ASSERT_FALSE(WriteCurrentPointer(path_, next));
  EXPECT_EQ(Slurp(backup_), old);
  EXPECT_EQ(Slurp(path_), EncodeCurrentPointer(next));
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(backup_), 0600u);

  Result<CurrentPointer> read = ReadCurrentPointer(path_);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, next);
}

TEST_F(PointerTest, WriteOverDamagedFileKeepsItsBytesAsBackup) {
  // The text breaks off inside a string and cannot be decoded. The write must still succeed, so
  // making the backup may not depend on parsing the old file.
  Put(path_, "{\"currentVersion\": \"1.0");
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  EXPECT_EQ(Slurp(backup_), "{\"currentVersion\": \"1.0");
  EXPECT_EQ(Slurp(path_), EncodeCurrentPointer(Sample()));
}

TEST_F(PointerTest, WriteWithoutMainFileLeavesBackupAlone) {
  // With no main file there is nothing newer to save, and the existing backup may be the last
  // usable record; it must be neither removed nor emptied.
  Put(backup_, "old backup");
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  EXPECT_EQ(Slurp(backup_), "old backup");
}

TEST_F(PointerTest, WriteCreatesMissingDirectories) {
  // Three levels are absent here, a, b and App, so creating just the direct parent would not be
  // enough.
  const std::string nested = dir_ + "/a/b/App/current.json";
  ASSERT_FALSE(WriteCurrentPointer(nested, Sample()));
  EXPECT_EQ(Slurp(nested), EncodeCurrentPointer(Sample()));
}

TEST_F(PointerTest, ReadMatchesKeysRegardlessOfCaseAndIgnoresUnknownOnes) {
  Put(path_,
      "{\"CURRENTVERSION\": \"1.2.3\", \"currentappPath\": \"/abs/versions/1.2.3\", \"extra\": {\"x\": [1, 2]},"
      " \"previousVersion\": null, \"UpdatedAt\": \"2026-01-15T11:30:00+02:00\", \"pendingVersion\": \"1.3.0\"}\n\n");
  Result<CurrentPointer> read = ReadCurrentPointer(path_);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Fields absent from the file, and previousVersion given as null, are expected to keep their
  // default values.
  CurrentPointer want;
  want.CurrentVersion = "1.2.3";
  want.CurrentAppPath = "/abs/versions/1.2.3";
  // 11:30 at an offset of two hours ahead of UTC is the same instant as 09:30 UTC.
  want.UpdatedAt = At("2026-01-15T09:30:00Z");
  want.PendingVersion = "1.3.0";
  EXPECT_EQ(*read, want);

  // The unknown key does not survive the next write.
  ASSERT_FALSE(WriteCurrentPointer(path_, *read));
  EXPECT_EQ(Slurp(path_).find("extra"), std::string::npos);
}

// Main files that cannot be used, each with what reading it alone reports.
struct BrokenMain {
  const char* name;
  const char* bytes;  // nullptr: no file
  const char* error;  // exact text, "" when it is the JSON reader's own
};

// The last three rows are valid JSON but lack a version or an app path, and null counts as
// lacking. The missing row has no fixed text here because its error contains the path of the
// running test; the test without a usable backup checks it separately.
const BrokenMain kBrokenMains[] = {
    {"missing", nullptr, ""},
    {"empty", "", ""},
    {"truncated", "{\n  \"currentVersion\": \"1.4.2\",\n  \"currentAppPa", ""},
    {"corrupt", "\x7f\x45\x4c\x46 garbage", ""},
    {"not an object", "[\"1.4.2\"]", ""},
    {"number for a version", "{\"currentVersion\": 142, \"currentAppPath\": \"versions/1.4.2\"}",
     "json: cannot decode number into field \"currentVersion\" of type string"},
    {"time not RFC 3339", "{\"currentVersion\": \"1\", \"currentAppPath\": \"v\", \"updatedAt\": \"yesterday\"}", ""},
    {"trailing data", "{\"currentVersion\": \"1\", \"currentAppPath\": \"v\"} {}", ""},
    {"no app path", "{\"currentVersion\": \"1.4.2\", \"currentAppPath\": \"\"}", "current pointer is incomplete"},
    {"no version", "{\"currentAppPath\": \"versions/1.4.2\"}", "current pointer is incomplete"},
    {"null version", "{\"currentVersion\": null, \"currentAppPath\": \"v\"}", "current pointer is incomplete"},
};

TEST_F(PointerTest, DamagedMainFileFallsBackToBackupAndStaysAsItWas) {
  const CurrentPointer good = Sample("1.3.0");
  for (const BrokenMain& c : kBrokenMains) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The overload with an error code does not throw, and a file that is already absent is no
    // error, as in the first row.
    fs::remove(path_, ec);
    // A null pointer leaves the file absent, while an empty string creates a file of zero length;
    // these are different rows.
    if (c.bytes) Put(path_, c.bytes);
    Put(backup_, EncodeCurrentPointer(good));

    Result<CurrentPointer> read = ReadCurrentPointer(path_);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, good);
    // Reading must not repair or replace the main file, even after the backup has supplied the
    // record.
    if (c.bytes) {
      EXPECT_EQ(Slurp(path_), c.bytes);
    } else {
      EXPECT_FALSE(Exists(path_));
    }
  }
}

TEST_F(PointerTest, WithoutUsableBackupTheMainFilesErrorIsReturned) {
  // Backups that fail differently from every main file above.
  const char* backups[] = {nullptr, "{\"currentVersion\": \"9\"}", "not json"};
  for (const BrokenMain& c : kBrokenMains) {
    for (const char* backup : backups) {
      SCOPED_TRACE(std::string(c.name) + " / backup " + (backup ? backup : "missing"));
      std::error_code ec;
      fs::remove(path_, ec);
      fs::remove(backup_, ec);
      if (c.bytes) Put(path_, c.bytes);
      if (backup) Put(backup_, backup);

      Result<CurrentPointer> read = ReadCurrentPointer(path_);
      ASSERT_FALSE(read.has_value());
      // readPointerFile looks at this one file without turning to the backup, which makes its
      // error the reference for the fallback path.
      Result<CurrentPointer> alone = readPointerFile(path_);
      ASSERT_FALSE(alone.has_value());
      EXPECT_EQ(read.error().text(), alone.error().text());
      if (*c.error) {
        EXPECT_EQ(read.error().text(), c.error);
      }
      if (!c.bytes) {
        EXPECT_TRUE(IsNotExist(read.error()));
        EXPECT_EQ(read.error().text(), "open " + path_ + ": no such file or directory");
      }
      if (std::string(c.error) == "current pointer is incomplete") {
        // Callers can tell this case by the error's identity, so a matching text alone is not
        // enough.
        EXPECT_TRUE(Is(read.error(), ErrCurrentPointerIncomplete));
      }
    }
  }
}

TEST_F(PointerTest, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty directory where the pointer should be: the rename fails.
  ASSERT_TRUE(fs::create_directory(path_));
  // rename refuses to put a file over a directory, and the file inside must survive the attempt.
  Put(path_ + "/keep", "x");
  Error err = WriteCurrentPointer(path_, Sample());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("rename ")) << err.text();
  EXPECT_TRUE(err.text().ends_with(": is a directory")) << err.text();
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Slurp(path_ + "/keep"), "x");
  EXPECT_FALSE(Exists(backup_));
}

TEST_F(PointerTest, FailedWriteLeavesOldFilesIntactAndNoTemporaryFile) {
  // Two writes are needed to have both files: afterwards the pointer holds 1.1.0 and the backup
  // 1.0.0.
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample("1.0.0")));
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample("1.1.0")));
  const std::string main_before = Slurp(path_);
  const std::string backup_before = Slurp(backup_);

  // A file size limit below the record makes every write of a new file fail
  // (root is not exempt from it, unlike from permissions).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, old_action = {};
  // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the call fails with EFBIG instead and the code under test sees an ordinary error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = saved;
  // Lowers the soft limit and keeps the hard one, because an unprivileged process may raise its
  // soft limit again but not its hard limit. The first key of the record alone runs past 16 bytes.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = WriteCurrentPointer(path_, Sample("2.0.0"));
  // Both settings belong to the whole process, so they are restored before the first check that
  // could leave the test early. The limit goes first: with the signal's default action back while
  // the limit was still low, a large write elsewhere could end the process.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_TRUE(err);
  // The text must name a temporary of the pointer itself; one of the backup would read
  // current.json.bak.tmp-.
  EXPECT_TRUE(err.text().starts_with("write " + path_ + ".tmp-")) << err.text();
  EXPECT_TRUE(err.text().ends_with(": file too large")) << err.text();
  EXPECT_EQ(Slurp(path_), main_before);
  EXPECT_EQ(Slurp(backup_), backup_before);
  EXPECT_TRUE(TempFiles().empty());
}

// ---- UpdateCurrentPointer ----

TEST_F(PointerTest, UpdateCreatesAbsentPointer) {
  bool saw_absent = false;
  Error err =
      UpdateCurrentPointer(path_, [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        // The change is called even though reading failed, and receives the error in place of a
        // record. That lets it tell an absent pointer, which it may create, from a damaged one.
        saw_absent = !current && IsNotExist(current.error());
        return Sample();
      });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(saw_absent);
  EXPECT_EQ(Slurp(path_), EncodeCurrentPointer(Sample()));
  EXPECT_FALSE(Exists(backup_));
  // The lock file stays behind after the update, with the same private mode as the pointer.
  EXPECT_EQ(Mode(path_ + ".lock"), 0600u);
}

TEST_F(PointerTest, UpdateChangesOnlyWhatTheChangeSets) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  const std::string before = Slurp(path_);
  Error err =
      UpdateCurrentPointer(path_, [](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
        // Returning the read error stops the update, so a record that could not be read is not
        // replaced by one built from nothing.
        if (!current) return Fail(current.error());
        CurrentPointer next = *current;
        next.PendingVersion = "1.5.0";
        return next;
      });
  ASSERT_FALSE(err) << err.text();
  CurrentPointer want = Sample();
  want.PendingVersion = "1.5.0";
  EXPECT_EQ(Slurp(path_), EncodeCurrentPointer(want));
  // An update keeps the replaced bytes as a direct write does.
  EXPECT_EQ(Slurp(backup_), before);
}

TEST_F(PointerTest, UpdateWithoutChangeOrWithErrorWritesNothing) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  const std::string before = Slurp(path_);

  // An empty optional means that there is nothing to change, which is success and not an error.
  Error err = UpdateCurrentPointer(
      path_, [](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> { return std::nullopt; });
  EXPECT_FALSE(err) << err.text();

  const Error refused = Error::New("rollback unavailable: test");
  err = UpdateCurrentPointer(
      path_, [&](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> { return Fail(refused); });
  // The error from the change comes back as it was, with no text added around it.
  EXPECT_EQ(err, refused);

  EXPECT_EQ(Slurp(path_), before);
  // The first write made no backup, so one found here would betray a second write even if that
  // write had stored identical bytes.
  EXPECT_FALSE(Exists(backup_));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PointerTest, UpdateReportsLockFailureWithoutCallingTheChange) {
  // A directory where the lock file belongs cannot be opened for writing.
  ASSERT_TRUE(fs::create_directory(path_ + ".lock"));
  bool called = false;
  Error err = UpdateCurrentPointer(path_, [&](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> {
    called = true;
    return Sample();
  });
  EXPECT_EQ(err.text(), "open " + path_ + ".lock: is a directory");
  EXPECT_FALSE(called);
  EXPECT_FALSE(Exists(path_));
}

// Neither the pointer nor its backup is read unless it is a regular file: a
// FIFO there never holds a reader or a writer, a link is never followed.
// What cannot be read is replaced by the next write, as a damaged file is.
TEST_F(PointerTest, AFifoOrALinkAtThePointerOrItsBackupIsRefusedAtOnce) {
  const std::string elsewhere = dir_ + "/elsewhere.json";
  const std::string kept = EncodeCurrentPointer(Sample("0.9.0"));
  // The link's target is a valid record, so following the link would show as version 0.9.0 instead
  // of passing for some other read error.
  Put(elsewhere, kept);
  enum class Kind { kGood, kFifo, kLink };
  auto make = [&](const std::string& p, Kind kind) {
    if (kind == Kind::kGood) {
      // Each source has its own version, 1.0.0 for the pointer, 0.8.0 for the backup and 0.9.0
      // behind the link, so the version read tells which file it came from.
      Put(p, EncodeCurrentPointer(Sample(p == path_ ? "1.0.0" : "0.8.0")));
    } else if (kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    } else {
      fs::create_symlink(elsewhere, p);
    }
  };
  struct Case {
    const char* name;
    Kind main, backup;
    std::string read;  // the version read, or the error
  };
  const std::string fifo_error = "open " + path_ + ": not a regular file";
  const std::string link_error = "open " + path_ + ": too many levels of symbolic links";
  // When neither file can be read, the pointer's own error is the one expected, as the last row
  // shows with two different failures.
  const Case cases[] = {
      {"fifo at current.json", Kind::kFifo, Kind::kGood, "0.8.0"},
      {"link at current.json", Kind::kLink, Kind::kGood, "0.8.0"},
      {"fifo at current.json.bak", Kind::kGood, Kind::kFifo, "1.0.0"},
      {"fifos at both", Kind::kFifo, Kind::kFifo, fifo_error},
      {"links at both", Kind::kLink, Kind::kLink, link_error},
      {"fifo at current.json, link at its backup", Kind::kFifo, Kind::kLink, fifo_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or FIFO itself and not what a link leads to; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(path_);
    fs::remove(backup_);
    make(path_, c.main);
    make(backup_, c.backup);
    Result<CurrentPointer> read = ReadCurrentPointer(path_);
    EXPECT_EQ(read ? read->CurrentVersion : read.error().text(), c.read);
    if (!read) {
      // A link fails at the open with a different error, so this identity belongs to the FIFO rows
      // alone.
      EXPECT_EQ(Is(read.error(), files::ErrNotRegularFile), c.main == Kind::kFifo);
    }

    // A change decides on what could be read and writes a regular file in
    // place of what could not; a backup is only made of bytes that were read.
    ASSERT_TRUE(
        UpdateCurrentPointer(path_,
                             [&](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
                               // The change sees the same outcome as ReadCurrentPointer, including
                               // a record that came from the backup.
                               EXPECT_EQ(current.has_value(), read.has_value());
                               return Sample("2.0.0");
                             })
            .ok());
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadCurrentPointer(path_)->CurrentVersion, "2.0.0");
    ASSERT_EQ(lstat(backup_.c_str(), &st), 0);
    // A readable pointer becomes the new backup, replacing even a FIFO there. Otherwise the backup
    // entry keeps its kind: there were no bytes to save, and a good backup is still worth having.
    if (c.main == Kind::kGood) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readPointerFile(backup_)->CurrentVersion, "1.0.0");
    } else {
      EXPECT_EQ(S_ISFIFO(st.st_mode), c.backup == Kind::kFifo);
      EXPECT_EQ(S_ISLNK(st.st_mode), c.backup == Kind::kLink);
    }
    // Neither writing the pointer nor making the backup may go through a link into the file behind
    // it.
    EXPECT_EQ(Slurp(elsewhere), kept);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The layout lock held by another open file description (as another process
// holds it) is waited for at most the bound, then the error names the lock
// file; the lock file itself is opened as the pointer is.
TEST_F(PointerTest, TheLayoutLockIsWaitedForWithinABound) {
  const std::string lock = path_ + ".lock";
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample("1.0.0")));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // Outlives the row's setup function, so that the lock is still held while the update and the
  // acquisition below run into it.
  std::optional<files::LockFile> held;
  const Case cases[] = {
      {"held elsewhere",
       [&] {
         Result<files::LockFile> other = files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait);
         ASSERT_TRUE(other) << other.error().text();
         held = std::move(*other);
       },
       "lock " + lock + ": still held elsewhere after 100ms"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "open " + lock + ": not a regular file"},
      {"link",
       [&] {
         Put(dir_ + "/other.lock", "");
         fs::create_symlink(dir_ + "/other.lock", lock);
       },
       "open " + lock + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock);
    c.make();
    // Serves as a probe for sweeping: it must survive as long as the lock is refused, and be gone
    // once the lock has been obtained at the end.
    Put(path_ + ".tmp-a1B2c3", "half");
    bool called = false;
    Error err = UpdateCurrentPointer(path_,
                                     [&](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> {
                                       called = true;
                                       return Sample("2.0.0");
                                     },
                                     {.OnLockFallback = nullptr, .LockWait = std::chrono::milliseconds(100)});
    EXPECT_EQ(err.text(), c.error);
    // The lock is held in the first row alone. A FIFO or a link in its place is a failure to open,
    // which must not be reported as a lock held by someone else.
    EXPECT_EQ(Is(err, files::ErrLockHeld), held.has_value());
    EXPECT_FALSE(called);
    // Taking the layout lock directly has to fail in the same way as an update, since other
    // operations on the layout start from it.
    Result<LayoutLock> layout =
        LayoutLock::Acquire(path_, {.OnLockFallback = nullptr, .LockWait = std::chrono::milliseconds(100)});
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().text(), c.error);
    // Nothing was swept or written without the lock.
    EXPECT_TRUE(Exists(path_ + ".tmp-a1B2c3"));
    EXPECT_EQ(ReadCurrentPointer(path_)->CurrentVersion, "1.0.0");
    // Lets go of the lock before the next row replaces the lock file.
    held.reset();
  }
  fs::remove(lock);
  EXPECT_TRUE(LayoutLock::Acquire(path_, {.OnLockFallback = nullptr, .LockWait = std::chrono::milliseconds(100)}));
  // Acquiring the lock is enough to sweep stale temporaries; no change was made here.
  EXPECT_FALSE(Exists(path_ + ".tmp-a1B2c3"));
}

// Killed writers leave temporaries of the pointer and of its backup; the next
// change sweeps them under the lock, which proves that none is live.
TEST_F(PointerTest, UpdateSweepsStaleTemporaries) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Sample()));
  // The part after .tmp- may have different lengths, and temporaries of the backup count too.
  const std::vector<std::string> stale = {"current.json.tmp-123456", "current.json.tmp-x",
                                          "current.json.bak.tmp-987654"};
  // Names of other files, and a directory, are not the pointer's to remove.
  const std::vector<std::string> kept = {"current.json.tmp-", "current.jsonx.tmp-1", "other.json.tmp-1",
                                         "current.json.lock.tmp-1"};
  for (const std::string& name : stale) Put(dir_ + "/" + name, "partial");
  for (const std::string& name : kept) Put(dir_ + "/" + name, "other");
  ASSERT_TRUE(fs::create_directory(dir_ + "/current.json.tmp-dir"));

  // A change that writes nothing is used on purpose: the sweep belongs to taking the lock and not
  // to a write.
  Error err = UpdateCurrentPointer(
      path_, [](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> { return std::nullopt; });
  ASSERT_FALSE(err) << err.text();
  for (const std::string& name : stale) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Exists(dir_ + "/" + name));
  }
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Slurp(dir_ + "/" + name), "other");
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/current.json.tmp-dir"));
  EXPECT_EQ(Slurp(path_), EncodeCurrentPointer(Sample()));
}

#if KESTRILO_TEST_SEAMS
// A flock that fails with the errno of the current test row.
int flock_errno = 0;
// Ignores both arguments. The errno comes from a global because a plain function pointer carries
// no state of its own.
int RefusingFlock(int, int) {
  errno = flock_errno;
  return -1;
}

// When the file system has no lock support the change goes ahead under the
// in-process lock, and the caller hears of it once; other lock errors stop it.
TEST_F(PointerTest, UpdateFallsBackWhenTheFileSystemRefusesLocks) {
  test::ScopedFlock refusing(&RefusingFlock);
  struct Case {
    int code;
    std::string want;  // the warning, or the error when the change must not run
    bool falls_back;
  };
  const std::vector<Case> cases = {
      {ENOLCK, "lock {lock}: no locks available", true},
      {EOPNOTSUPP, "lock {lock}: operation not supported", true},
      {EIO, "lock {lock}: input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    flock_errno = c.code;
    // A separate directory per errno value gives each row a path with no pointer, lock file or
    // earlier warning.
    const std::string dir = dir_ + "/" + std::to_string(c.code);
    const std::string path = dir + "/current.json";
    std::string want = c.want;
    // The placeholder is six characters long; the real path is not known until the row's directory
    // has been chosen.
    want.replace(want.find("{lock}"), 6, path + ".lock");
    std::vector<std::string> warnings;
    PointerUpdateOptions options{.OnLockFallback = [&](const Error& w) { warnings.push_back(w.text()); }};
    int changes = 0;
    // The second round shows that the warning is not repeated, and that the temporary planted
    // after the first round is not swept.
    for (int round = 0; round < 2; ++round) {
      Error err = UpdateCurrentPointer(
          path,
          [&](const Result<CurrentPointer>&) -> Result<std::optional<CurrentPointer>> {
            ++changes;
            return Sample(std::to_string(round));
          },
          options);
      if (!c.falls_back) {
        EXPECT_EQ(err.text(), want);
        continue;
      }
      ASSERT_FALSE(err) << err.text();
      // Without the file lock another process may be writing: nothing is swept.
      if (round == 0) Put(path + ".tmp-1", "maybe live");
    }
    if (!c.falls_back) {
      EXPECT_EQ(changes, 0);
      EXPECT_TRUE(warnings.empty());
      EXPECT_FALSE(Exists(path));
      continue;
    }
    EXPECT_EQ(changes, 2);
    // Comparing the whole list checks the text and also that two changes gave a single warning.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "pointer lock refused by the file system; changes are serialised within this process "
                            "only: " +
                            want});
    EXPECT_EQ(Slurp(path), EncodeCurrentPointer(Sample("1")));
    EXPECT_TRUE(Exists(path + ".tmp-1"));
  }
}
#endif  // KESTRILO_TEST_SEAMS

// ---- No change is lost to a concurrent one ----

// The change used by the concurrency tests: CurrentVersion holds a counter.
Error Increment(const std::string& path) {
  // Reading, adding and writing happen under one lock. If the value were read outside it, two
  // writers could both see 5 and both store 6, and one change would be lost.
  return UpdateCurrentPointer(path, [](const Result<CurrentPointer>& current) -> Result<std::optional<CurrentPointer>> {
    if (!current) return Fail(current.error());
    CurrentPointer next = *current;
    int n = 0;
    const std::string& v = next.CurrentVersion;
    // from_chars reports text without leading digits and values too large for int through its
    // error code, so neither is counted on from 0.
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc())
      return Fail(Error::New("bad counter " + v));
    next.CurrentVersion = std::to_string(n + 1);
    next.UpdatedAt = Time::Now();
    return next;
  });
}

// Runs `rounds` increments on each of `threads` threads; the first error, if any.
Error IncrementOnThreads(const std::string& path, int threads, int rounds) {
  // One slot per thread, sized before the threads start: no two threads write the same element and
  // the vector does not move under them, so no mutex is needed.
  std::vector<Error> errors(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it while workers run. The
    // rest may be captured by reference, since the workers are joined before the function returns.
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds && !errors[static_cast<size_t>(t)]; ++i)
        errors[static_cast<size_t>(t)] = Increment(path);
    });
  }
  for (std::thread& w : workers) w.join();
  // The first error is the one with the lowest thread number, not the earliest in time.
  for (const Error& e : errors) {
    if (e) return e;
  }
  return {};
}

// The app path is constant but may not be empty, or the reader would refuse the record as
// incomplete.
CurrentPointer Counter(int n) {
  CurrentPointer p;
  p.CurrentVersion = std::to_string(n);
  p.CurrentAppPath = "versions/counter";
  return p;
}

void ExpectCount(const std::string& path, int want) {
  // Reads the file by itself: ReadCurrentPointer would cover up a damaged pointer by using the
  // backup. For a count of 48 the backup must hold 47.
  Result<CurrentPointer> main = readPointerFile(path);
  ASSERT_TRUE(main.has_value()) << main.error().text();
  EXPECT_EQ(main->CurrentVersion, std::to_string(want));
  // Every write backed up the record it replaced.
  Result<CurrentPointer> backup = readPointerFile(path + ".bak");
  ASSERT_TRUE(backup.has_value()) << backup.error().text();
  EXPECT_EQ(backup->CurrentVersion, std::to_string(want - 1));
}

TEST_F(PointerTest, ConcurrentThreadsLoseNoChange) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Counter(0)));
  constexpr int kThreads = 4, kRounds = 12;
  Error err = IncrementOnThreads(path_, kThreads, kRounds);
  ASSERT_FALSE(err) << err.text();
  // Four threads with 12 rounds each raise the counter from 0 to 48.
  ExpectCount(path_, kThreads * kRounds);
  EXPECT_TRUE(TempFiles().empty());
}

constexpr const char* kChildPathEnv = "KESTRILO_POINTER_TEST_PATH";
constexpr const char* kChildRoundsEnv = "KESTRILO_POINTER_TEST_ROUNDS";
// The child assumes this number and the parent duplicates the pipe onto it, so both use the
// constant.
constexpr int kChildStartFd = 3;

// Run only as a child of ConcurrentProcessesLoseNoChange: waits for the
// parent's start signal (end of file on descriptor 3), then increments.
TEST(PointerChildProcess, DISABLED_Increments) {
  const char* path = std::getenv(kChildPathEnv);
  const char* rounds = std::getenv(kChildRoundsEnv);
  ASSERT_TRUE(path && rounds) << "run by ConcurrentProcessesLoseNoChange only";
  for (;;) {
    char byte;
    ssize_t n = read(kChildStartFd, &byte, 1);
    // The read blocks while some process still has the write end open and returns 0 once the last
    // one is closed. An interrupted read is repeated; another error also ends the wait.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // The parent's expected total counts two threads per child, so the two numbers must change
  // together.
  Error err = IncrementOnThreads(path, 2, std::atoi(rounds));
  ASSERT_FALSE(err) << err.text();
}

TEST_F(PointerTest, ConcurrentProcessesLoseNoChange) {
  ASSERT_FALSE(WriteCurrentPointer(path_, Counter(0)));
  constexpr int kChildren = 3, kRounds = 8;
  Result<std::string> self = platform::ExecutablePath();
  ASSERT_TRUE(self.has_value()) << self.error().text();

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  // Only the duplicate on descriptor 3 reaches the children: the write end
  // must not, or they would never see the end of file.
  fcntl(start[0], F_SETFD, FD_CLOEXEC);
  fcntl(start[1], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env_text;
  // The strings are complete before pointers to them are taken below. Growing the vector
  // afterwards could move the strings and leave those pointers dangling.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildPathEnv) + "=" + path_);
  env_text.push_back(std::string(kChildRoundsEnv) + "=" + std::to_string(kRounds));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  // The environment array ends with a null pointer, as the argument array does.
  envp.push_back(nullptr);
  std::string arg0 = *self, filter = "--gtest_filter=PointerChildProcess.DISABLED_Increments",
              disabled = "--gtest_also_run_disabled_tests", brief = "--gtest_brief=1";
  char* argv[] = {arg0.data(), filter.data(), disabled.data(), brief.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child does not carry the close-on-exec flag, so it stays open in the
  // new program while the two originals are closed.
  posix_spawn_file_actions_adddup2(&actions, start[0], kChildStartFd);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid;
    int rc = posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, envp.data());
    // A failed spawn is recorded without leaving the test, because children already started must
    // still be released and waited for.
    EXPECT_EQ(rc, 0);
    if (rc == 0) children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(start[0]);
  // All children are waiting; closing the write end starts them together.
  close(start[1]);

  // One deadline covers the children together, so the whole wait is bounded by about 60 seconds
  // and not by 60 for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    pid_t got;
    // With WNOHANG, waitpid returns 0 while the child is still running, which allows polling
    // against the deadline.
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (got == 0) {
      kill(pid, SIGKILL);
      // A killed child still has to be reaped; this wait may block because SIGKILL cannot be
      // ignored.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not finish in time";
      continue;
    }
    // The exit code has a meaning only after a normal exit, so that is tested first. A failed
    // check in the child reaches the parent as a non-zero code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Three children with two threads of 8 rounds each make 48 increments.
  ExpectCount(path_, kChildren * 2 * kRounds);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace kestrilo::update
