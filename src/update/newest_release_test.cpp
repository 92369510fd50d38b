// The newest signed release seen: which releases count as older, and the
// record on disk.
#include "update/newest_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/temp_dir.h"

namespace kestrilo::update {
namespace {

manifest::Manifest Release(const std::string& version, int64_t published) {
  manifest::Manifest m;
  m.Version = version;
  m.SHA256 = "ab";
  // Zero leaves PublishedAt unset, the manifest without a time, instead of the instant
  // 1970-01-01T00:00:00Z.
  if (published != 0) m.PublishedAt = Time::FromUnix(published);
  return m;
}

TEST(NewestRelease, OlderVersionsAndOlderBuildsAreRollbacks) {
  // 2000 seconds after the epoch are 33 minutes and 20 seconds, hence the 00:33:20Z in the
  // messages below; 1999 gives 00:33:19Z.
  const NewestRelease seen = NewestOf(Release("1.3.0", 2000), Time::FromUnix(3000));
  struct Case {
    std::string version;
    int64_t published;  // 0: none
    std::string error;  // empty: not a rollback
    bool newer;
  };
  // The first row has the later time but the lower version, and the last row the reverse, so a
  // comparison that let time outrank version would fail both.
  const Case cases[] = {
      {"1.2.9", 9000, "release manifest offers \"1.2.9\", older than \"1.3.0\" seen here before: refused as a rollback",
       false},
      {"1.3.0", 1999,
       "release manifest of \"1.3.0\" published 1970-01-01T00:33:19Z is older than the one seen here before, "
       "published 1970-01-01T00:33:20Z: refused as a rollback",
       false},
      {"1.3.0", 0,
       "release manifest of \"1.3.0\" published (no time) is older than the one seen here before, published "
       "1970-01-01T00:33:20Z: refused as a rollback",
       false},
      {"v1.3", 2000, "", false},  // the same version, the same build time
      {"1.3.0", 2001, "", true},  // republished
      {"1.3.1", 1, "", true},     // a newer version decides, whatever its date
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.published));
    const manifest::Manifest m = Release(c.version, c.published);
    Error err = RefuseRollback(m, seen);
    EXPECT_EQ(err.text(), c.error);
    if (err) {
      EXPECT_EQ(err.code(), ErrorCode::kServer);
    }
    // Not the opposite of the refusal: v1.3 at 2000 is neither refused nor newer, so both results
    // are checked for each row.
    EXPECT_EQ(IsNewerThan(m, seen), c.newer);
  }
}

TEST(NewestRelease, KeptDurablyAndAnythingElseIsNoRecord) {
  test::TempDir tmp("kestrilo-newest");
  const std::string dir = tmp.path() + "/State";
  // The fallback is a present record, so a failed read would differ from nullopt and fail the
  // test. Nothing has created the State directory yet either.
  EXPECT_EQ(ReadNewestRelease(dir).value_or(NewestRelease{}), std::nullopt);
  EXPECT_EQ(ReadNewestRelease("").value_or(NewestRelease{}), std::nullopt);
  const NewestRelease seen = NewestOf(Release("1.3.0", 2000), Time::FromUnix(3000));
  ASSERT_FALSE(KeepNewestRelease(dir, seen));
  struct stat st;
  ASSERT_EQ(stat(NewestReleasePath(dir).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::optional<NewestRelease>> read = ReadNewestRelease(dir);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Version, "1.3.0");
  EXPECT_TRUE((*read)->PublishedAt.Equal(Time::FromUnix(2000)));

  const std::string path = NewestReleasePath(dir);
  struct Case {
    std::string name;
    std::function<void()> make;
    // Empty here means that the read must fail with its text left unchecked, unlike in the table
    // above, where it means success.
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", [&] { std::ofstream(path) << "{"; }, ""},
      {"no version", [&] { std::ofstream(path) << "{\"sha256\":\"ab\"}"; }, path + ": version is required"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "open " + path + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the good record from before, since mkfifo fails on a path that exists.
    std::filesystem::remove(path);
    c.make();
    Result<std::optional<NewestRelease>> bad = ReadNewestRelease(dir);
    ASSERT_FALSE(bad);
    if (!c.error.empty()) {
      EXPECT_EQ(bad.error().text(), c.error);
    }
    // The next record replaces it.
    std::filesystem::remove(path);
    ASSERT_FALSE(KeepNewestRelease(dir, seen));
    // Here the fallback is nullopt, so a failed read counts as false too.
    EXPECT_TRUE(ReadNewestRelease(dir).value_or(std::nullopt));
  }
}

}  // namespace
}  // namespace kestrilo::update
