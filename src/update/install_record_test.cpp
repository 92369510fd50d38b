/*
 * Runs the rollout bucket and the release record against real files in temporary directories, and
 * checks what is left on disk as well as what the calls return. The cases plant a damaged file, a
 * FIFO, a link or a held lock, then expect a plain read to refuse it and a write to replace it, or
 * to give up within its bound when the lock is the obstacle. Lists are filled past their limits to
 * see which entries survive. Helpers build a manifest from a version and a digest and read a
 * file's mode. The state directory is not made by the fixture, so a test that plants files first
 * makes it itself.
 */
#include "update/install_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"

namespace kestrilo::update {
namespace {

using test::TempDir;

// Gives 0 when the path cannot be read, so a missing file fails the comparison with 0600 or 0700
// instead of needing a check of its own. The mask drops the file type and keeps the setuid, setgid
// and sticky bits, so a stray one of those fails the comparison too.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RolloutBucket, DrawnOnceKeptAndDrawnAgainWhenUnreadable) {
  TempDir dir("bucket");
  const std::string state = dir.Sub("State");
  // The state directory does not exist yet: reading finds no bucket, and the draw below has to
  // make the directory before it can keep anything.
  EXPECT_EQ(ReadRolloutBucket(state), std::nullopt);
  DrawnBucket first = LoadOrDrawRolloutBucket(state);
  ASSERT_TRUE(first.keepError.ok()) << first.keepError.text();
  ASSERT_GE(first.bucket, 0);
  ASSERT_LT(first.bucket, kRolloutBuckets);
  EXPECT_EQ(modeOf(RolloutBucketPath(state)), 0600u);
  EXPECT_EQ(modeOf(state), 0700u);
  // A call that drew again would still agree by chance once in 100 times; five agreeing in a row
  // would be a chance of 1e-10.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoadOrDrawRolloutBucket(state).bucket, first.bucket);

  // A file that is not a bucket is drawn again and replaced.
  const std::vector<std::string> unreadable = {"",
                                               "{",
                                               "{\"bucket\":100}",
                                               "{\"bucket\":-1}",
                                               "{\"bucket\":\"7\"}",
                                               "[7]",
                                               std::string("{\"bucket\":7}\0x", 14),
                                               std::string(4096, ' ') + "{\"bucket\":7}"};
  // 100 and -1 lie just outside 0..99. The string with a NUL is given its length, 14, because
  // built from the literal alone it would end after the 12 bytes of a good bucket. The last one is
  // valid JSON behind 4096 spaces, so it is its length that makes it unreadable.
  for (const std::string& bad : unreadable) {
    SCOPED_TRACE(bad);
    testing::WriteBytes(RolloutBucketPath(state), bad);
    EXPECT_EQ(ReadRolloutBucket(state), std::nullopt);
    DrawnBucket again = LoadOrDrawRolloutBucket(state);
    ASSERT_TRUE(again.keepError.ok());
    // An empty optional equals no number, so this also proves that the new bucket was written and
    // not just returned.
    EXPECT_EQ(ReadRolloutBucket(state), again.bucket);
  }
  // The highest bucket, with a space and a final newline in the file: it must be taken as it is,
  // since a fresh draw would give 99 only once in 100 times.
  testing::WriteBytes(RolloutBucketPath(state), "{\"bucket\": 99}\n");
  EXPECT_EQ(LoadOrDrawRolloutBucket(state).bucket, 99);
}

TEST(RolloutBucket, EveryBucketCanBeDrawn) {
  // Without a state directory nothing is kept, so each call draws: 5000
  // uniform draws miss one of 100 buckets with a chance below 1e-19.
  std::set<int64_t> seen;
  for (int i = 0; i < 5000; ++i) {
    int64_t b = LoadOrDrawRolloutBucket("").bucket;
    ASSERT_GE(b, 0);
    ASSERT_LT(b, kRolloutBuckets);
    seen.insert(b);
  }
  // The loop has held the values to 0..99, so 100 distinct ones mean that no bucket is out of
  // reach.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRolloutBuckets));
}

TEST(RolloutBucket, ReleaseReachesBucketsBelowItsShare) {
  manifest::Manifest m;
  EXPECT_TRUE(InRollout(m, 99));  // no rollout: everyone
  // The share is an exclusive bound: with 1 percent, 0 < 1 lets bucket 0 in and 1 < 1 keeps bucket
  // 1 out, so exactly one bucket of 100 is reached.
  m.RolloutPercent = 1;
  EXPECT_TRUE(InRollout(m, 0));
  EXPECT_FALSE(InRollout(m, 1));
  m.RolloutPercent = 100;
  EXPECT_TRUE(InRollout(m, 99));
}

manifest::Manifest release(const std::string& version, const std::string& sha256) {
  manifest::Manifest m;
  m.Version = version;
  m.SHA256 = sha256;
  return m;
}

TEST(ReleaseRecord, SameRelease) {
  // The failed records below name only version and digest; the time and reason stay at their
  // defaults and play no part in the match.
  struct Case {
    FailedRelease failed;
    manifest::Manifest offered;
    bool same;
  };
  const Case cases[] = {
      {{"2.0.0", "abcd"}, release("2.0.0", "abcd"), true},
      {{"2.0.0", "ABCD"}, release("2.0.0", " abcd\n"), true},
      {{"2.0.0", "abcd"}, release("2.0.0", "abce"), false},  // a republished build
      {{"2.0.0", "abcd"}, release("2.0.1", "abcd"), false},
      {{"2.0.0", "abcd"}, release("v2.0.0", "abcd"), false},  // versions name directories: the text decides
      {{"2.0.0", ""}, release("2.0.0", "anything"), true},    // installed without an artifact: every build
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed.Version + " " + c.failed.SHA256 + " vs " + c.offered.Version + " " + c.offered.SHA256);
    EXPECT_EQ(SameRelease(c.failed, c.offered), c.same);
  }
}

TEST(ReleaseRecord, ChangesAreKeptCutToTheirLimitsAndNeverLost) {
  TempDir dir("record");
  const std::string state = dir.Sub("State");
  ASSERT_TRUE(ReadReleaseRecord(state)->Failed.empty());

  // Entries are appended, so the back of a list is its newest end. The same version installed
  // twice keeps both entries, and the lookup has to prefer the later one.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                r.Installed.push_back({"2.0.0", "aa"});
                r.Installed.push_back({"2.0.0", "bb"});
                return true;
              }).ok());
  EXPECT_EQ(InstalledDigest(*ReadReleaseRecord(state), "2.0.0"), "bb");  // the newest install
  EXPECT_EQ(InstalledDigest(*ReadReleaseRecord(state), "3.0.0"), "");
  EXPECT_EQ(modeOf(ReleaseRecordPath(state)), 0600u);

  // Threads of one process and of several writers each get their change in.
  std::vector<std::thread> writers;
  // 8 threads with 4 changes each make 32 entries, exactly kMaxFailedReleases: the cut drops none,
  // so a count below 32 can only mean a lost change. `t` is captured by value because the loop
  // goes on changing it while the threads run.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        Error err = ChangeReleaseRecord(state, [&](ReleaseRecord& r) {
          r.Failed.push_back({std::to_string(t) + "." + std::to_string(i), "", Time::FromUnix(1), "test"});
          return true;
        });
        EXPECT_TRUE(err.ok()) << err.text();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(ReadReleaseRecord(state)->Failed.size(), 32u);

  // The oldest go first beyond the limit.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                // The two 2.0.0 entries plus 40 new ones make 42, so the cut to 32 drops ten: both
                // 2.0.0 entries and v0 to v7. v8 is then the oldest kept.
                for (int i = 0; i < 40; ++i) r.Installed.push_back({"v" + std::to_string(i), "cc"});
                return true;
              }).ok());
  ReleaseRecord kept = *ReadReleaseRecord(state);
  ASSERT_EQ(kept.Installed.size(), kMaxInstalledReleases);
  EXPECT_EQ(kept.Installed.back().Version, "v39");
  EXPECT_EQ(kept.Installed.front().Version, "v" + std::to_string(40 - kMaxInstalledReleases));

  // A change that declines writes nothing.
  const std::string before = testing::ReadBytes(ReleaseRecordPath(state));
  // The list is cleared in the record handed to the callback, but returning false discards that
  // copy; the 32 failed entries stay in the file byte for byte.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                r.Failed.clear();
                return false;
              }).ok());
  EXPECT_EQ(testing::ReadBytes(ReleaseRecordPath(state)), before);
}

// Missed ready times are kept beside the rest: a record written before they
// existed reads as one without, and one without any is written as before.
TEST(ReleaseRecord, MissedReadyTimesAreKeptPerBuildAndOptional) {
  TempDir dir("record");
  const std::string state = dir.Sub("State");
  ASSERT_TRUE(files::MakeDirs(state, 0700).ok());
  // The failed entry has no sha256, which reads as an empty digest, and its time is the Unix
  // second 1700000000.
  const std::string old_record =
      "{\"installed\": [{\"version\": \"2.0.0\", \"sha256\": \"feed\"}],\n"
      " \"failed\": [{\"version\": \"1.5.0\", \"failedAt\": \"2023-11-14T22:13:20Z\", \"reason\": \"app-ready "
      "timeout\"}]}\n";
  testing::WriteBytes(ReleaseRecordPath(state), old_record);
  Result<ReleaseRecord> old = ReadReleaseRecord(state);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(InstalledDigest(*old, "2.0.0"), "feed");
  ASSERT_EQ(old->Failed.size(), 1u);
  EXPECT_TRUE(old->Failed[0].FailedAt.Equal(Time::FromUnix(1700000000)));
  EXPECT_TRUE(old->MissedReady.empty());
  EXPECT_EQ(FindMissedReady(*old, "2.0.0"), nullptr);
  // Changes nothing but asks for a write, so the file is encoded anew; the empty list must not
  // appear in it.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord&) { return true; }).ok());
  EXPECT_EQ(testing::ReadBytes(ReleaseRecordPath(state)).find("missedReady"), std::string::npos);

  // The first digest differs from the installed "feed" only in case and white space. 3.0.0 has no
  // installed entry at all, so its looked-up digest is empty and equals the empty one recorded
  // here.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                r.MissedReady.push_back({"2.0.0", " FEED\n", Time::FromUnix(1700000060), "app-ready timeout"});
                r.MissedReady.push_back({"3.0.0", "", Time::FromUnix(1700000120), "app-ready timeout"});
                return true;
              }).ok());
  ReleaseRecord kept = *ReadReleaseRecord(state);
  ASSERT_EQ(kept.MissedReady.size(), 2u);
  EXPECT_TRUE(kept.MissedReady[0].MissedAt.Equal(Time::FromUnix(1700000060)));
  EXPECT_EQ(kept.MissedReady[0].Reason, "app-ready timeout");
  EXPECT_EQ(kept.Failed.size(), 1u);
  // The miss is the installed build's: the digest of the version's newest
  // install, white space and letter case aside; a version installed without
  // an artifact has an empty one.
  const MissedReadyRelease* missed = FindMissedReady(kept, "2.0.0");
  ASSERT_NE(missed, nullptr);
  EXPECT_EQ(missed->Version, "2.0.0");
  ASSERT_NE(FindMissedReady(kept, "3.0.0"), nullptr);
  // 1.5.0 is in the failed list only; a failure is not a missed ready time.
  EXPECT_EQ(FindMissedReady(kept, "1.5.0"), nullptr);
  // These two installs are added to the copy in memory, not to the file. The digest of 2.0.0
  // becomes "beef", which the recorded miss of "feed" no longer matches.
  kept.Installed.push_back({"2.0.0", "beef"});  // republished: a build of its own
  EXPECT_EQ(FindMissedReady(kept, "2.0.0"), nullptr);
  // An empty digest in a miss matches only an empty installed digest. It does not stand for every
  // build, as it does in a failed record.
  kept.Installed.push_back({"3.0.0", "cafe"});
  EXPECT_EQ(FindMissedReady(kept, "3.0.0"), nullptr);

  // The oldest go first beyond the limit.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                // 42 entries again, cut to v8 through v39.
                for (int i = 0; i < 40; ++i)
                  r.MissedReady.push_back({"v" + std::to_string(i), "", Time::FromUnix(1), ""});
                return true;
              }).ok());
  kept = *ReadReleaseRecord(state);
  ASSERT_EQ(kept.MissedReady.size(), kMaxMissedReadyReleases);
  EXPECT_EQ(kept.MissedReady.back().Version, "v39");
}

TEST(ReleaseRecord, AFileThatIsNotARecordIsAnErrorToReadAndReplacedByAChange) {
  TempDir dir("record");
  const std::string state = dir.Sub("State");
  ASSERT_TRUE(files::MakeDirs(state, 0700).ok());
  const std::vector<std::string> broken = {"{\"failed\":5}", "not json", std::string(kMaxReleaseRecordBytes + 1, ' '),
                                           "{\"failed\":[{\"version\":\"1\\u0000\",\"failedAt\":\"yesterday\"}]}"};
  // A list of the wrong type, text that is no JSON, a file one byte over the size limit, and an
  // entry with an escaped NUL and a time that does not parse.
  for (const std::string& bad : broken) {
    // Cut short because one of the inputs is over 64 KiB long.
    SCOPED_TRACE(bad.substr(0, 40));
    testing::WriteBytes(ReleaseRecordPath(state), bad);
    EXPECT_FALSE(ReadReleaseRecord(state).has_value());
    ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                  r.Failed.push_back({"2.0.0", "aa", Time::FromUnix(1), "app-ready timeout"});
                  return true;
                }).ok());
    Result<ReleaseRecord> r = ReadReleaseRecord(state);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Exactly one entry: the change started from an empty record and took nothing over from the
    // broken file.
    ASSERT_EQ(r->Failed.size(), 1u);
    EXPECT_EQ(FailedReleaseError(r->Failed[0]).text(),
              "release \"2.0.0\" failed to start here (app-ready timeout) and is not tried again; "
              "kestrilo-ctl forget-failed lets it be tried");
  }
  // What killed writers left goes with the next change, or at a launcher's start.
  testing::WriteBytes(ReleaseRecordPath(state) + ".tmp-a1b2c3", "half");
  testing::WriteBytes(RolloutBucketPath(state) + ".tmp-d4e5f6", "half");
  // A change clears only the temporaries of the file it writes; the bucket's stays until the sweep
  // below, which covers both.
  ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord&) { return true; }).ok());
  EXPECT_FALSE(testing::Exists(ReleaseRecordPath(state) + ".tmp-a1b2c3"));
  EXPECT_TRUE(testing::Exists(RolloutBucketPath(state) + ".tmp-d4e5f6"));
  ASSERT_TRUE(RemoveRecordTemporaries(state).ok());
  EXPECT_FALSE(testing::Exists(RolloutBucketPath(state) + ".tmp-d4e5f6"));
  EXPECT_TRUE(testing::Exists(ReleaseRecordPath(state)));
  // A missing state directory leaves nothing to sweep, and the call must not create it, not even
  // to hold a lock file.
  EXPECT_TRUE(RemoveRecordTemporaries(dir.Sub("missing")).ok());
  EXPECT_FALSE(testing::Exists(dir.Sub("missing")));

  // Without a state directory nothing is kept and nothing fails.
  EXPECT_TRUE(ChangeReleaseRecord("", [](ReleaseRecord&) { return true; }).ok());
  EXPECT_TRUE(ReadReleaseRecord("")->Failed.empty());
}

// What the launcher keeps in its state directory is read only when it is a
// regular file: a FIFO there never holds a reader (a rollback, a check) and a
// link is never followed. A change replaces what it could not read.
TEST(ReleaseRecord, AnythingButARegularFileIsRefusedAtOnceAndReplacedByAWrite) {
  namespace fs = std::filesystem;
  // The link targets hold valid contents, so a reader that followed the link would succeed and the
  // test would notice.
  const std::string kGoodRecord = "{\"installed\":[],\"failed\":[]}";
  const std::string kGoodBucket = "{\"bucket\": 7}\n";
  enum class Kind { kFifo, kLink };
  struct Case {
    const char* name;
    const char* file;
    Kind kind;
    const char* error;  // what a read of the record says; empty for the bucket
  };
  const Case cases[] = {
      {"fifo at releases.json", "releases.json", Kind::kFifo, "not a regular file"},
      {"link at releases.json", "releases.json", Kind::kLink, "too many levels of symbolic links"},
      {"fifo at rollout.json", "rollout.json", Kind::kFifo, ""},
      {"link at rollout.json", "rollout.json", Kind::kLink, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("record");
    const std::string state = dir.Sub("State");
    ASSERT_TRUE(files::MakeDirs(state, 0700).ok());
    const std::string p = state + "/" + c.file;
    const std::string target = dir.Sub("elsewhere");
    const bool record = std::string_view(c.file) == "releases.json";
    testing::WriteBytes(target, record ? kGoodRecord : kGoodBucket);
    // Nobody ever opens the FIFO for writing, so a plain blocking open for reading would hang the
    // test here rather than fail it.
    if (c.kind == Kind::kFifo) {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, p);
    }
    if (record) {
      Result<ReleaseRecord> read = ReadReleaseRecord(state);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), "open " + p + ": " + c.error);
      ASSERT_TRUE(ChangeReleaseRecord(state, [](ReleaseRecord& r) {
                    r.Failed.push_back({"2.0.0", "", Time::FromUnix(1), "app-ready timeout"});
                    return true;
                  }).ok());
      Result<ReleaseRecord> after = ReadReleaseRecord(state);
      ASSERT_TRUE(after) << after.error().text();
      EXPECT_EQ(after->Failed.size(), 1u);
    } else {
      EXPECT_EQ(ReadRolloutBucket(state), std::nullopt);
      DrawnBucket drawn = LoadOrDrawRolloutBucket(state);
      ASSERT_TRUE(drawn.keepError.ok()) << drawn.keepError.text();
      EXPECT_EQ(ReadRolloutBucket(state), drawn.bucket);
    }
    // lstat looks at the name itself. With stat, a link left in place would pass as the regular
    // file it points to.
    struct stat st{};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The write must put a new file in place of the link; writing through it would have changed
    // the target.
    EXPECT_EQ(testing::ReadBytes(target), record ? kGoodRecord : kGoodBucket);
  }
}

// The record's lock is waited for at most its bound, and the lock file is
// opened as the record is: a FIFO or a link there fails at once. The start's
// sweep does not wait at all.
TEST(ReleaseRecord, TheLockIsWaitedForWithinABoundAndOnlyInARegularFile) {
  namespace fs = std::filesystem;
  TempDir dir("record");
  const std::string state = dir.Sub("State");
  ASSERT_TRUE(files::MakeDirs(state, 0700).ok());
  const std::string lock = ReleaseRecordPath(state) + ".lock";
  const std::string temporary = ReleaseRecordPath(state) + ".tmp-a1b2c3";
  auto add = [](ReleaseRecord& r) {
    r.Failed.push_back({"2.0.0", "", Time::FromUnix(1), "app-ready timeout"});
    return true;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string change_error;
    std::string sweep_error;
  };
  // Declared outside the cases because the lock must stay held after `make` returns; it is
  // released at the end of the round.
  std::optional<files::LockFile> held;
  const Case cases[] = {
      {"held elsewhere",
       [&] {
         // Another open file description holds it, as another process would.
         Result<files::LockFile> other = files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait);
         ASSERT_TRUE(other) << other.error().text();
         held = std::move(*other);
       },
       "lock " + lock + ": still held elsewhere after 100ms", Error::FromErrno("lock", lock, EWOULDBLOCK).text()},
      {"fifo", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "open " + lock + ": not a regular file",
       "open " + lock + ": not a regular file"},
      {"link",
       [&] {
         testing::WriteBytes(dir.Sub("other.lock"), "");
         fs::create_symlink(dir.Sub("other.lock"), lock);
       },
       "open " + lock + ": too many levels of symbolic links", "open " + lock + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    testing::WriteBytes(temporary, "half");
    // A bound of 100 ms instead of the default 2 seconds keeps the test quick, and the error text
    // has to name the bound that was passed.
    Error changed = ChangeReleaseRecord(state, add, std::chrono::milliseconds(100));
    EXPECT_EQ(changed.text(), c.change_error);
    // Only the first case has a holder. The FIFO and the link fail at opening the lock file, which
    // must not be reported as a held lock.
    EXPECT_EQ(Is(changed, files::ErrLockHeld), held.has_value());
    // Without the lock neither call touches the directory's files: no record appears, and the
    // half-written temporary stays because a running writer might own it.
    EXPECT_FALSE(testing::Exists(ReleaseRecordPath(state)));
    Error swept = RemoveRecordTemporaries(state);
    EXPECT_EQ(swept.text(), c.sweep_error);
    EXPECT_TRUE(testing::Exists(temporary));
    // Resetting also makes `held` empty for the check in the next round. The name must be free by
    // then, as mkfifo and the creation of a link fail on an existing one; removing the link leaves
    // its target alone.
    held.reset();
    fs::remove(lock);
  }
  // Free again: both go ahead.
  EXPECT_TRUE(ChangeReleaseRecord(state, add, std::chrono::milliseconds(100)).ok());
  EXPECT_TRUE(RemoveRecordTemporaries(state).ok());
  EXPECT_FALSE(testing::Exists(temporary));
}

}  // namespace
}  // namespace kestrilo::update
