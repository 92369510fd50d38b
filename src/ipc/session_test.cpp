/*
 * Checks endpoint names, tokens and the session file by their visible results: the bytes read
 * back, the mode and inode that stat reports, and the names left in the directory. Tests that
 * touch files work in a TempDir of their own, so they do not depend on each other's files. An
 * Error tests true when it holds a failure, which is why ASSERT_FALSE around a call demands
 * success. The removal test ends with a round trip, deleting a file that WriteSessionFile itself
 * produced.
 */
#include "ipc/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "base/files.h"
#include "testing/ipc_peers.h"
#include "testing/seams.h"
#include "testing/temp_dir.h"

namespace kestrilo::ipc {
namespace {

using test::TempDir;

// True for an empty string as well, so callers check the length separately.
bool AllLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(EndpointForOS, SocketInsideTheLauncherDirectory) {
  struct Case {
    std::string os, dir, want;
  } cases[] = {
      {"", "/a/b", "/a/b/launcher.sock"},
      {"darwin", "/a/b/", "/a/b/launcher.sock"},
      {"linux", "/a//b/./c/..", "/a/b/launcher.sock"},
      {"plan9", "rel/dir", "rel/dir/launcher.sock"},
  };
  // The third case covers all the path cleaning at once: the double slash collapses, "." drops out
  // and "c/.." cancels, leaving /a/b. A relative directory stays relative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os + " " + c.dir);
    EXPECT_EQ(EndpointForOS(c.os, c.dir), c.want);
  }
}

TEST(EndpointForOS, WindowsPipeNameIgnoresCaseAndSeparators) {
  // All three spellings reduce to /users/a/launcher before hashing: this one by lower-casing and
  // losing its final slash, the third by losing "//" and "/./".
  std::string a = EndpointForOS("windows", "/Users/A/Launcher/");
  std::string b = EndpointForOS("windows", "/users/a/launcher");
  std::string c = EndpointForOS("windows", "/users//a/./launcher");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  const std::string prefix = "\\\\.\\pipe\\KestriloLauncher-";
  // Fatal on a mismatch, because substr below throws when the name is shorter than the prefix.
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  EXPECT_EQ(a.size(), prefix.size() + 16);
  EXPECT_TRUE(AllLowerHex(a.substr(prefix.size()))) << a;
  // The first 8 bytes of SHA-256("/users/a/launcher").
  EXPECT_EQ(a,
            "\\\\.\\pipe\\KestriloLauncher-"
            "acc7559ce23d7397");
  EXPECT_NE(a, EndpointForOS("windows", "/users/b/launcher"));
}

TEST(GenerateToken, SixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> token = GenerateToken();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(AllLowerHex(*token)) << *token;
    seen.insert(*token);
  }
  // The set drops duplicates, so it reaches 20 only if no token repeated.
  EXPECT_EQ(seen.size(), 20u);
}

// The mask strips the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which matches neither 0600 nor 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteSessionFile, IndentedRecordWithFinalLineFeed) {
  TempDir dir;
  // Neither "state" nor "deeper" exists yet, so the write has to create both levels.
  std::string path = dir.Sub("state/deeper/launcher-session.json");
  Time created = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  ASSERT_FALSE(WriteSessionFile(path, "/x/launcher.sock", "ab<&>", created));
  Result<std::string> text = files::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"endpoint\": \"/x/launcher.sock\",\n"
            "  \"token\": \"ab\\u003c\\u0026\\u003e\",\n"
            "  \"createdAt\": \"2026-01-01T00:00:00Z\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only the group and other bits count here: 0700 & 077 is 0, while 0755 & 077 would be 055.
  EXPECT_EQ(ModeOf(dir.Sub("state")) & 077, 0u);

  // Fractions keep their digits without trailing zeros.
  ASSERT_FALSE(WriteSessionFile(path, "/x/launcher.sock", "t", Time::FromUnix(1767225600, 120000000)));
  // Here 120000000 nanoseconds are 0.12 s, and the value passes through both the encoder and the
  // decoder.
  Result<SessionInfo> info = json::Decode<SessionInfo>(*files::ReadFile(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CreatedAt.Format(), "2026-01-01T00:00:00.12Z");
}

TEST(WriteSessionFile, ReplacesAWiderFileWithAPrivateOne) {
  TempDir dir;
  std::string path = dir.Sub("launcher-session.json");
  ASSERT_FALSE(files::WriteFileAtomic(path, "old", {.mode = 0644, .sync_dir = false}));
  // Confirms the wider starting mode; without it, 0600 afterwards would not show that the mode was
  // narrowed.
  ASSERT_EQ(ModeOf(path), 0644u);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_FALSE(WriteSessionFile(path, "/e", "secret", Time::FromUnix(0)));
  EXPECT_EQ(ModeOf(path), 0600u);
  // A new file, so a reader that kept the old one open never sees the token.
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is being made, so the new one cannot be given
  // the same inode number.
  EXPECT_NE(before.st_ino, after.st_ino);
}

#if KESTRILO_TEST_SEAMS
// Kept at namespace scope because the observer is a plain function, which cannot capture a local
// counter.
int flushes = 0;
void countFlush(int) { ++flushes; }

// The file describes a live process: it is renamed into place whole, and
// not flushed, which would only make it outlive the process on a power loss.
TEST(WriteSessionFile, ReplacesTheFileWholeWithoutFlushingIt) {
  TempDir dir;
  std::string path = dir.Sub("state/launcher-session.json");
  // Makes the directory and a first file, so that the counted write is purely a replacement.
  ASSERT_FALSE(WriteSessionFile(path, "/e", "old", Time::FromUnix(0)));
  flushes = 0;
  Error err;
  {
    // The block confines the observer to this one write; err is declared outside so that it can be
    // checked afterwards.
    test::ScopedFlushObserver counting(countFlush);
    err = WriteSessionFile(path, "/e", "new", Time::FromUnix(1));
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(flushes, 0);
  Result<SessionInfo> info = json::Decode<SessionInfo>(*files::ReadFile(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Token, "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("state"))) {
    entries.push_back(e.path().filename().string());
  }
  // A temporary left behind would show up as a second entry.
  EXPECT_EQ(entries, std::vector<std::string>{"launcher-session.json"});
}
#endif  // KESTRILO_TEST_SEAMS

TEST(WriteSessionFile, RemovesTemporariesOfKilledWriters) {
  TempDir dir;
  std::string path = dir.Sub("state/launcher-session.json");
  ASSERT_FALSE(files::MakeDirs(dir.Sub("state"), 0700));
  // A stale name is the session file's name, ".tmp-" and at least one more character. The kept
  // names each miss that narrowly: nothing after the dash, another suffix, or another file's
  // temporary.
  const char* stale[] = {"launcher-session.json.tmp-AbC123", "launcher-session.json.tmp-x"};
  const char* kept[] = {"launcher-session.json.tmp-", "launcher-session.json.bak", "current.json.tmp-AbC123"};
  for (const char* name : stale) ASSERT_FALSE(files::WriteFileAtomic(dir.Sub("state/") + name, "{\"token\":\"old\"}"));
  for (const char* name : kept) ASSERT_FALSE(files::WriteFileAtomic(dir.Sub("state/") + name, "x"));
  ASSERT_FALSE(WriteSessionFile(path, "/e", "t", Time()));
  for (const char* name : stale) {
    SCOPED_TRACE(name);
    EXPECT_NE(access(dir.Sub(std::string("state/") + name).c_str(), F_OK), 0);
  }
  for (const char* name : kept) {
    SCOPED_TRACE(name);
    EXPECT_EQ(access(dir.Sub(std::string("state/") + name).c_str(), F_OK), 0);
  }
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST(WriteSessionFile, FailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file where a directory is needed fails for every user, root included, which a
  // permission bit would not. The error names that component, not the full path.
  ASSERT_FALSE(files::WriteFileAtomic(dir.Sub("file"), "x"));
  Error err = WriteSessionFile(dir.Sub("file/state/launcher-session.json"), "/e", "t", Time::FromUnix(0));
  EXPECT_EQ(err.text(), "mkdir " + dir.Sub("file") + ": not a directory");
}

TEST(RemoveSessionFile, RemovesOnlyTheFileOfTheLauncherThatWroteIt) {
  struct Case {
    const char* name;
    std::string content;  // none when empty
    bool removed;
  };
  const Case cases[] = {
      {"its own", R"({"endpoint":"/e","token":"t","createdAt":"2026-05-17T08:30:00Z"})", true},
      {"another token", R"({"endpoint":"/e","token":"u"})", false},
      {"another endpoint", R"({"endpoint":"/f","token":"t"})", false},
      {"cut short", R"({"endpoint":"/e","tok)", false},
      {"missing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("launcher-session.json");
    if (!c.content.empty()) {
      ASSERT_FALSE(files::WriteFileAtomic(path, c.content));
    }
    // No case may report an error, whether the file is removed, left alone or missing.
    EXPECT_FALSE(RemoveSessionFile(path, "/e", "t"));
    // The file must remain exactly when the case wrote one and does not expect removal: "another
    // token" gives true, "its own" and "missing" give false.
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.content.empty() && !c.removed);
  }

  // What WriteSessionFile writes is what it removes.
  TempDir dir;
  const std::string path = dir.Sub("state/launcher-session.json");
  ASSERT_FALSE(WriteSessionFile(path, "/e", "t", Time::Now()));
  EXPECT_FALSE(RemoveSessionFile(path, "/e", "t"));
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A file it cannot read is an error, and stays.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // A directory now stands at the path, so the read itself fails; that is reported, unlike content
  // that was read but does not decode.
  EXPECT_EQ(RemoveSessionFile(path, "/e", "t").text(), "open " + path + ": not a regular file");
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kestrilo::ipc
