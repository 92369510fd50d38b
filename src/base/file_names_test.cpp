/*
 * Checks the companion names as plain strings, with no file created. Each test walks a table and
 * traces the row at hand, so a failure says which case broke. Makers are compared with literal
 * names, which catches a changed mark that a round trip through maker and inverse would not
 * notice.
 */
#include "base/file_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kestrilo::files {
namespace {

TEST(FileNames, Companions) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"temp template", TempFileTemplate("/s/current.json"), "/s/current.json.tmp-XXXXXX"},
      {"temp prefix", TempFilePrefix("current.json"), "current.json.tmp-"},
      {"backup", BackupFileName("/s/current.json"), "/s/current.json.bak"},
      {"lock", LockFileName("/s/launcher.sock"), "/s/launcher.sock.lock"},
      {"partial", PartialFileName("/d/app.zip"), "/d/app.zip.partial"},
      {"resume record", ResumeRecordName("/d/app.zip"), "/d/app.zip.resume"},
      {"backup's temp", TempFilePrefix(BackupFileName("current.json")), "current.json.bak.tmp-"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FileNames, IsTempFileOf) {
  struct Case {
    const char* name;
    bool want;
  };
  // The near misses matter most: "current.jsonx.tmp-1" starts with the base but has an x where the
  // mark must begin, and "current.json.bak.tmp-1" is a temporary of the backup, not of
  // current.json.
  const std::vector<Case> cases = {
      {"current.json.tmp-123456", true}, {"current.json.tmp-x", true}, {"current.json.tmp-", false},
      {"current.jsonx.tmp-1", false},    {"other.json.tmp-1", false},  {"current.json.bak.tmp-1", false},
      {"current.json", false},           {"current.json.lock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTempFileOf(c.name, "current.json"), c.want);
  }
}

// The inverses: every made companion name tells its owner back, and nothing
// else does.
TEST(FileNames, Owners) {
  struct Case {
    std::string name;
    std::optional<std::string_view> temp_owner;
    std::optional<std::string_view> partial_owner;
    // Defaulted so that rows without a resume owner can leave it out.
    std::optional<std::string_view> record_owner = std::nullopt;
  };
  // Nested names lose only their outermost mark: "app.zip.resume.partial" is a partial of
  // "app.zip.resume" and no resume record, since it does not end in ".resume". The expected owners
  // are views of string literals, so they stay valid for the whole test.
  const std::vector<Case> cases = {
      {"current.json.tmp-a1B2c3", "current.json", std::nullopt},
      {TempFilePrefix(BackupFileName("current.json")) + "x", "current.json.bak", std::nullopt},
      {PartialFileName("app.zip"), std::nullopt, "app.zip"},
      {TempFilePrefix(PartialFileName("app.zip")) + "1", "app.zip.partial", std::nullopt},
      {ResumeRecordName("app.zip"), std::nullopt, std::nullopt, "app.zip"},
      {TempFilePrefix(ResumeRecordName("app.zip")) + "x", "app.zip.resume", std::nullopt},
      {".resume", std::nullopt, std::nullopt},
      {"app.zip.resume.partial", std::nullopt, "app.zip.resume"},
      {"current.json.tmp-", std::nullopt, std::nullopt},
      {".tmp-1", std::nullopt, std::nullopt},
      {".partial", std::nullopt, std::nullopt},
      {"app.zip", std::nullopt, std::nullopt},
      {"app.zip.partial.bak", std::nullopt, std::nullopt},
      {"current.json.lock", std::nullopt, std::nullopt},
      {"file.tmp", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TempFileOwner(c.name), c.temp_owner);
    EXPECT_EQ(PartialFileOwner(c.name), c.partial_owner);
    EXPECT_EQ(ResumeRecordOwner(c.name), c.record_owner);
  }
}

}  // namespace
}  // namespace kestrilo::files
