/*
 * Checks the app record from its exact text to its life on disk, in a fresh temporary directory
 * per test. Good() supplies one valid record, and the refusal tests spoil a single aspect of it,
 * so the expected error can only come from that change. Decoding is tested on text alone, file
 * checks by planting objects at the record's path, and removal by comparing what is left
 * afterwards. Error texts are compared whole, so rewording a message in the code means changing it
 * here as well.
 */
#include "supervisor/app_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "testing/bundle.h"
#include "testing/temp_dir.h"

namespace kestrilo::supervisor {
namespace {

using namespace std::string_literals;

// Sixteen hexadecimal digits four times over, which gives the 64 lower-case digits that validation
// asks for.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The half second in LaunchedAt makes the encoder show its fraction, which appears as ".5" in the
// expected text.
AppRecord Good() {
  return {.PID = 4242,
          .StartTime = {.Boot = "6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b", .Ticks = 123456},
          .Version = "1.4.2",
          .AppPath = "/home/u/.local/share/Kestrilo/App/versions/1.4.2/Kestrilo",
          .Endpoint = "/home/u/.local/share/Kestrilo/Launcher/launcher.sock",
          .Token = kToken,
          .LaunchedAt = Time::FromUnix(1700000000, 500000000)};
}

// Uses lstat, so a link would be judged itself and not its target. On failure the zeroed struct
// yields mode 0, which matches no expected mode.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AppRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Only named here, not created: the first write has to make the directory itself.
    state_ = tmp_.Sub("State");
    file_ = path::Join({state_, "app.json"});
  }

  test::TempDir tmp_{"kestrilo-app-record"};
  std::string state_, file_;
};

TEST_F(AppRecordTest, RoundTripsAsWritten) {
  const AppRecord r = Good();
  EXPECT_EQ(AppRecordPath(state_), file_);
  const std::string text = EncodeAppRecord(r);
  // Fixes field order, indentation and the final line feed, because the text on disk is compared
  // with this same string further down.
  EXPECT_EQ(text,
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"startTime\": {\n"
            "    \"boot\": \"6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b\",\n"
            "    \"ticks\": 123456\n"
            "  },\n"
            "  \"version\": \"1.4.2\",\n"
            "  \"appPath\": \"/home/u/.local/share/Kestrilo/App/versions/1.4.2/Kestrilo\",\n"
            "  \"endpoint\": \"/home/u/.local/share/Kestrilo/Launcher/launcher.sock\",\n"
            "  \"token\": \"" +
                kToken +
                "\",\n"
                "  \"launchedAt\": \"2023-11-14T22:13:20.5Z\"\n"
                "}\n");

  // A missing record is taken as none.
  Result<AppRecord> none = ReadAppRecord(state_);
  // Nothing has been written yet, so the directory is missing as well as the file.
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotExist(none.error())) << none.error().text();

  // The state directory is made private; the file holds a secret.
  ASSERT_TRUE(WriteAppRecord(state_, r).ok());
  EXPECT_EQ(modeOf(state_), 0700);
  EXPECT_EQ(modeOf(file_), 0600);
  Result<std::string> onDisk = files::ReadFile(file_);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, text);
  Result<AppRecord> back = ReadAppRecord(state_);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the encoded forms covers all the stored fields at once.
  EXPECT_EQ(EncodeAppRecord(*back), text);

  // Written again over a file that others could read, and beside a killed
  // writer's temporary: the new file is private again and the temporary gone.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  // The name is the record's own followed by ".tmp-" and a suffix, the pattern the clean-up before
  // a write has to recognise.
  ASSERT_TRUE(platform::testing::PutFile(file_ + ".tmp-AbC123", "half", 0600));
  AppRecord next = r;
  // A different id proves that the second read sees the new content and not the old file.
  next.PID = 4343;
  ASSERT_TRUE(WriteAppRecord(state_, next).ok());
  // The 0644 set above belonged to the replaced file; the new one brings its own mode.
  EXPECT_EQ(modeOf(file_), 0600);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp-AbC123"));
  back = ReadAppRecord(state_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->PID, 4343);
}

TEST_F(AppRecordTest, RefusesWhatALaunchDoesNotWrite) {
  const std::string good = EncodeAppRecord(Good());
  // Replaces the first match only, which relies on the field order: "1.4.2" hits the version
  // before the app path, and "123456" the tick count before the token. A pattern that isn't found
  // is reported, as the text would otherwise stay valid.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    // The raw NUL needs the s suffix on its literal: a plain one would be cut at the NUL and never
    // carry it into the text.
    std::string text;
    // Several cases sit right at a limit. 2147483648 is one above the largest id, and 65537 blanks
    // are one byte too many, refused before the parser sees them. An object inside startTime makes
    // a third level where two are allowed. The cut-off text has 13 characters, so its error is at
    // column 14.
    std::string want;
  } cases[] = {
      {"NUL escaped in a string", with("launcher.sock", "launcher\\u0000.sock"), "app record: bad endpoint"},
      {"NUL escaped in the app path", with("/Kestrilo\"", "/Kes\\u0000trilo\""), "app record: bad appPath"},
      {"raw NUL byte", with("1.4.2", "1.4\0.2"s), "app record: invalid JSON: NUL byte in input"},
      {"larger than any record", std::string(kMaxAppRecordBytes + 1, ' '), "app record: larger than 65536 bytes"},
      {"not an object", "[]", "app record: json: cannot decode array of type object"},
      {"nested too deep", with("123456", "123456, \"x\": {\"y\": 1}"),
       "app record: invalid JSON: nested deeper than 2 levels"},
      {"pid 0", with("4242", "0"), "app record: bad pid"},
      {"negative pid", with("4242", "-1"), "app record: bad pid"},
      {"pid beyond any id", with("4242", "2147483648"), "app record: bad pid"},
      {"pid as text", with("4242", "\"4242\""),
       "app record: json: cannot decode string into field \"pid\" of type integer"},
      {"no start time", with("123456", "0"), "app record: bad startTime"},
      {"boot id with a blank", with("6f1c2a3e", "6f1c 2a3e"), "app record: bad startTime"},
      {"no version", with("\"1.4.2\"", "\"\""), "app record: bad version"},
      {"version with a line feed", with("\"1.4.2\"", "\"1.4.2\\n\""), "app record: bad version"},
      {"no endpoint", with("\"/home/u/.local/share/Kestrilo/Launcher/launcher.sock\"", "\"\""),
       "app record: bad endpoint"},
      {"upper-case token", with(kToken, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "app record: bad token"},
      {"short token", with(kToken, "0123"), "app record: bad token"},
      {"empty", "",
       "app record: invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"cut short", "{\"pid\": 4242,",
       "app record: invalid JSON: parse error at line 1, column 14: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AppRecord> r = DecodeAppRecord(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  // Nor is such a record written.
  AppRecord bad = Good();
  bad.Token = "";
  EXPECT_EQ(WriteAppRecord(state_, bad).text(), "app record: bad token");
  bad = Good();
  // The suffix keeps the NUL inside the string, so the check meets it in the middle of the
  // endpoint.
  bad.Endpoint = "/run/a\0b"s;
  EXPECT_EQ(WriteAppRecord(state_, bad).text(), "app record: bad endpoint");
  // Validation runs before anything is created, so two refused writes leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(AppRecordTest, ReadsOnlyAPrivateRegularFile) {
  ASSERT_TRUE(files::MakeDirs(state_, 0700).ok());
  const std::string elsewhere = tmp_.Sub("elsewhere.json");
  // Valid and private, so the link leading to it is the only reason for refusal in the first case.
  ASSERT_TRUE(platform::testing::PutFile(elsewhere, EncodeAppRecord(Good()), 0600));
  struct Case {
    const char* name;
    // Puts one object at the record's path and returns whether that worked. All cases share that
    // path, so each has to be cleared before the next is planted.
    std::function<bool()> plant;
    std::string want;
  } cases[] = {
      {"a link to a good record", [&] { return symlink(elsewhere.c_str(), file_.c_str()) == 0; },
       "open " + file_ + ": too many levels of symbolic links"},
      {"a FIFO", [&] { return mkfifo(file_.c_str(), 0600) == 0; }, "open " + file_ + ": not a regular file"},
      {"a directory", [&] { return mkdir(file_.c_str(), 0700) == 0; }, "open " + file_ + ": not a regular file"},
      {"a huge file", [&] { return platform::testing::PutFile(file_, std::string(kMaxAppRecordBytes + 1, ' '), 0600); },
       file_ + ": file exceeds 65536 bytes"},
      {"readable by others", [&] { return platform::testing::PutFile(file_, EncodeAppRecord(Good()), 0644); },
       file_ + ": mode 0644, not 0600"},
      {"writable by the group", [&] { return platform::testing::PutFile(file_, EncodeAppRecord(Good()), 0620); },
       file_ + ": mode 0620, not 0600"},
      {"not a record", [&] { return platform::testing::PutFile(file_, "{\"pid\": 0}", 0600); },
       file_ + ": app record: bad pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    // For the FIFO this also shows that opening doesn't block: no writer ever comes, so a plain
    // blocking open would hang the test.
    Result<AppRecord> r = ReadAppRecord(state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // A refused file must not pass for a missing one, since callers tell the two apart by this
    // test.
    EXPECT_FALSE(IsNotExist(r.error()));
    // What was refused can be cleared; a link goes, not what it leads to.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(file_))) {
      // The planted directory is removed by the test itself, because unlink, which RemoveAppRecord
      // uses, is for files and links.
      std::filesystem::remove(file_);
    } else {
      EXPECT_TRUE(RemoveAppRecord(state_).ok());
    }
    // Looks at the name itself, so a link left behind would be found even if its target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file_)));
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(RemoveAppRecord(state_).ok()) << "a missing record is no error";
}

TEST_F(AppRecordTest, AnExitRemovesOnlyItsOwnRecord) {
  const AppRecord r = Good();
  ASSERT_TRUE(WriteAppRecord(state_, r).ok());
  platform::ProcessStartTime later = r.StartTime;
  // One tick more stands for a later process that was given the same id.
  ++later.Ticks;
  // Another process's exit leaves it: an earlier launch's, or an id reused.
  EXPECT_TRUE(RemoveAppRecordOf(state_, r.PID + 1, r.StartTime).ok());
  // The id alone matches here, which must not be enough to remove the record.
  EXPECT_TRUE(RemoveAppRecordOf(state_, r.PID, later).ok());
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_TRUE(RemoveAppRecordOf(state_, r.PID, r.StartTime).ok());
  EXPECT_FALSE(std::filesystem::exists(file_));
  // With the file gone the read fails, and a failed read counts as nothing to remove.
  EXPECT_TRUE(RemoveAppRecordOf(state_, r.PID, r.StartTime).ok()) << "a missing record is no error";
}

TEST_F(AppRecordTest, AnEmptyStateDirectoryKeepsNothing) {
  // The record is valid, so success here comes from the empty directory name and not from a
  // skipped check.
  ASSERT_TRUE(WriteAppRecord("", Good()).ok());
  Result<AppRecord> none = ReadAppRecord("");
  ASSERT_FALSE(none);
  // The message names "app record" in place of a path, as there is no file to name.
  EXPECT_EQ(none.error().text(), "open app record: no such file or directory");
  EXPECT_TRUE(IsNotExist(none.error()));
  EXPECT_TRUE(RemoveAppRecord("").ok());
  // Nothing landed in the working directory.
  EXPECT_FALSE(std::filesystem::exists("app.json"));
}

}  // namespace
}  // namespace kestrilo::supervisor
