/*
 * Tests the layout functions as pure functions of text: what they see of the environment comes
 * from FakeEnv, and the paths need not exist on disk. Most tests are tables of rows run in one
 * loop, with SCOPED_TRACE naming the row that failed. The first tests compare whole AppPaths
 * values for each system and for the override. The later ones build names with the join helpers
 * and feed them to the parsers, so that making a name and recognising it are held to the same
 * rule, and then cover version names and the live set.
 */
#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/file_names.h"
#include "base/path.h"

namespace kestrilo::platform {
namespace {

// Stands in for LayoutEnvironment::Process. By default the executable's path is an error, which
// leaves a Windows layout under LOCALAPPDATA. Both lambdas capture copies, so the result stays
// usable after the arguments are gone.
LayoutEnvironment FakeEnv(std::map<std::string, std::string> vars, Result<std::string> self = Fail(Error::New("no"))) {
  return LayoutEnvironment{
      .getenv =
          [vars](const char* name) {
            // A captured map is const inside the lambda, which rules out operator[]. A missing
            // name gives an empty text, just as the real environment function does.
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
          },
      .executable_path = [self] { return self; },
  };
}

// Spells out the expected layout by plain concatenation, without the path helpers, so a mistake in
// those cannot hide in both sides of a comparison. `b` must be clean and have no trailing slash.
AppPaths Under(const std::string& b) {
  return {b + "/Launcher", b + "/State", b + "/App", b + "/App/versions", b + "/App/current.json"};
}

TEST(AppPaths, FromBase) {
  EXPECT_EQ(AppPathsFromBase("/tmp/x"), Under("/tmp/x"));
  // A trailing slash on the base must not show up as a double slash in the results.
  EXPECT_EQ(AppPathsFromBase("/tmp/x/"), Under("/tmp/x"));
  // A relative base stays relative; nothing resolves it against the working directory.
  EXPECT_EQ(AppPathsFromBase("work/base"), Under("work/base"));
  // The double slash and the "." vanish and "y/.." cancels out, which leaves "/tmp/x".
  EXPECT_EQ(AppPathsFromBase("/tmp//x/./y/.."), Under("/tmp/x"));
  // Only StateDir follows the second argument; the pointer stays in the app root under the base.
  EXPECT_EQ(appPathsWithState("/b", "/s"),
            (AppPaths{"/b/Launcher", "/s", "/b/App", "/b/App/versions", "/b/App/current.json"}));
}

TEST(AppPaths, DefaultsPerSystem) {
  // `self` is what the executable lookup returns. It matters only in the Windows rows that have
  // LOCALAPPDATA; the rows with {} return before it is asked for.
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    Result<std::string> self;
    Result<AppPaths> want;
  };
  const std::string mac = "/Users/ann/Library/Application Support/Kestrilo";
  const std::string linux = "/home/ann/.local/share/Kestrilo";
  // "Darwin" with a capital is no known name and gets the Linux layout, and the base-directory
  // override has no effect here, as only BootstrapAppPaths reads it. In the first Windows row
  // "launcher" matches in spite of its case, so launcher and app directories move to
  // "C:\\Programs\\Kestrilo" while state and pointer stay under LOCALAPPDATA. In the second row
  // "bin" does not match, and in the third the lookup fails; both keep the LOCALAPPDATA base.
  const std::vector<Case> cases = {
      {"darwin", {{"HOME", "/Users/ann"}}, {}, Under(mac)},
      {"darwin", {}, {}, Fail(ErrHomeRequired)},
      {"linux", {{"HOME", "/home/ann"}}, {}, Under(linux)},
      {"linux", {{"HOME", ""}}, {}, Fail(ErrHomeRequired)},
      {"Darwin", {{"HOME", "/home/ann"}}, {}, Under(linux)},
      {"freebsd", {{"HOME", "/home/ann"}}, {}, Under(linux)},
      {"linux", {{"HOME", "/home/ann"}, {"KESTRILO_LAUNCHER_BASE_DIR", "/ignored"}}, {}, Under(linux)},
      {"windows",
       {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}},
       std::string("C:\\Programs\\Kestrilo\\launcher\\kestrilo-launcher.exe"),
       AppPaths{"C:\\Programs\\Kestrilo\\Launcher", "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\State",
                "C:\\Programs\\Kestrilo\\App", "C:\\Programs\\Kestrilo\\App\\versions",
                "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\State\\current.json"}},
      {"windows",
       {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}},
       std::string("C:\\Programs\\Kestrilo\\bin\\kestrilo-launcher.exe"),
       AppPaths{"C:\\Users\\ann\\AppData\\Local\\Kestrilo\\Launcher", "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\State",
                "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\App",
                "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\App\\versions",
                "C:\\Users\\ann\\AppData\\Local\\Kestrilo\\State\\current.json"}},
      {"windows",
       {{"LOCALAPPDATA", "C:\\L"}},
       Fail(Error::New("unknown")),
       AppPaths{"C:\\L\\Kestrilo\\Launcher", "C:\\L\\Kestrilo\\State", "C:\\L\\Kestrilo\\App",
                "C:\\L\\Kestrilo\\App\\versions", "C:\\L\\Kestrilo\\State\\current.json"}},
      {"windows", {{"HOME", "/home/ann"}}, {}, Fail(ErrLocalAppDataRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    Result<AppPaths> got = DefaultAppPaths(c.os, FakeEnv(c.env, c.self));
    // Has to be an ASSERT: the branches below read the value or the error of `want` by looking at
    // `got` alone, so both must agree on success first.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // Checks the error's identity, which callers can test with Is, and then its text.
      EXPECT_TRUE(Is(got.error(), c.want.error()));
      EXPECT_EQ(got.error().text(), c.want.error().text());
    }
  }
}

TEST(AppPaths, BootstrapUsesOverrideElseTheMacLayout) {
  // HOME is left out on purpose: success shows that the override is taken before a home directory
  // is needed.
  Result<AppPaths> override = BootstrapAppPaths(FakeEnv({{"KESTRILO_LAUNCHER_BASE_DIR", "/tmp/x/"}}));
  ASSERT_TRUE(override.has_value());
  EXPECT_EQ(*override, Under("/tmp/x"));
  // A Linux-style home still gives the "Library" layout, since without an override the "darwin"
  // rules apply on every system.
  Result<AppPaths> mac = BootstrapAppPaths(FakeEnv({{"HOME", "/home/ann"}}));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, Under("/home/ann/Library/Application Support/Kestrilo"));
  // With neither variable set, the failure of DefaultAppPaths comes through unchanged.
  EXPECT_EQ(BootstrapAppPaths(FakeEnv({})).error().text(), "user home is required");
}

TEST(AppPaths, LayoutNames) {
  const AppPaths paths = AppPathsFromBase("/b");
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // The "versions" and "pointer" rows compare the helpers with the fields of AppPaths, so the two
  // ways to the same path cannot drift apart. An empty root must give a path without a leading
  // slash, and a root with a trailing slash must not double it. The last row has no directory part
  // at all, and the worker's name must then come out bare as well.
  const std::vector<Case> cases = {
      {"versions", VersionsDirIn(paths.AppRoot), paths.VersionsDir},
      {"version", VersionDir("/b/App", "1.2.3"), "/b/App/versions/1.2.3"},
      {"relative version", VersionDir("", "1.2.3"), "versions/1.2.3"},
      {"staging", StagingDir("/b/App", "1.2.3"), "/b/App/versions/1.2.3.staging"},
      {"bootstrap staging", BootstrapStagingDir("/b/App", "1.2.3"), "/b/App/versions/1.2.3.bootstrap-staging"},
      {"downloads", DownloadsDir("/b/App/"), "/b/App/downloads"},
      {"artifact", ArtifactPath("/b/App", "app.zip"), "/b/App/downloads/app.zip"},
      {"pointer", PointerPathIn(paths.AppRoot), paths.CurrentPointerPath},
      {"session", SessionFilePath(paths.StateDir), "/b/State/launcher-session.json"},
      {"session of a layout", SessionFilePath(paths), "/b/State/launcher-session.json"},
      {"app record", AppRecordPathIn(paths.StateDir), "/b/State/app.json"},
      {"stable launcher", StableLauncherPath(paths), "/b/Launcher/kestrilo-launcher"},
      {"stable update worker", StableUpdateWorkerPath(paths), "/b/Launcher/kestrilo-update-worker"},
      {"bundle", AppBundlePath("/v/1.2.3"), "/v/1.2.3/Kestrilo.app"},
      {"bundled launcher", BundledLauncherPath("/v/1.2.3"),
       "/v/1.2.3/Kestrilo.app/Contents/Resources/launcher/kestrilo-launcher"},
      {"bundled update worker", BundledUpdateWorkerPath("/v/1.2.3"),
       "/v/1.2.3/Kestrilo.app/Contents/Resources/launcher/kestrilo-update-worker"},
      {"worker beside a launcher", UpdateWorkerBeside("/opt/k/bin/kestrilo-launcher"),
       "/opt/k/bin/kestrilo-update-worker"},
      {"worker beside a launcher in the working directory", UpdateWorkerBeside("kestrilo-launcher"),
       "kestrilo-update-worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Every name the layout makes is recognised as what it is, and nothing else is.
TEST(AppPaths, MadeNamesAreRecognised) {
  using K = VersionsEntryKind;
  struct Case {
    std::string name;
    VersionsEntry want;
  };
  // The names come from the join functions, not from literals, so a changed suffix is tested along
  // with its parser. path::Base cuts each path down to the entry name that ParseVersionsEntry
  // expects. In the fourth row "2.0.0.staging.staging" loses one suffix and gives "2.0.0.staging"
  // back.
  const std::vector<Case> made = {
      {path::Base(VersionDir("/b/App", "1.2.3")), {K::kVersion, "1.2.3"}},
      {path::Base(StagingDir("/b/App", "1.2.3")), {K::kStaging, "1.2.3"}},
      {path::Base(BootstrapStagingDir("/b/App", "1.2.3")), {K::kBootstrapStaging, "1.2.3"}},
      // Whatever a name ends in, its staging names tell it back.
      {path::Base(StagingDir("/b/App", "2.0.0.staging")), {K::kStaging, "2.0.0.staging"}},
      {path::Base(BootstrapStagingDir("/b/App", "2.0.0.staging")), {K::kBootstrapStaging, "2.0.0.staging"}},
      {path::Base(StagingDir("/b/App", "1.0.0.bootstrap-staging")), {K::kStaging, "1.0.0.bootstrap-staging"}},
  };
  // Near misses that must stay versions: a suffix with nothing before it, one joined by "-"
  // instead of ".", one that is not at the end, and one cut short. The whole name comes back
  // unchanged in `version`.
  const std::vector<Case> others = {
      {"1.2.3", {K::kVersion, "1.2.3"}},
      {".staging", {K::kVersion, ".staging"}},
      {".bootstrap-staging", {K::kVersion, ".bootstrap-staging"}},
      {"1.2.3-staging", {K::kVersion, "1.2.3-staging"}},
      {"1.2.3.staging.old", {K::kVersion, "1.2.3.staging.old"}},
      {"1.2.3.bootstrap", {K::kVersion, "1.2.3.bootstrap"}},
      {"custom", {K::kVersion, "custom"}},
  };
  // The list holds pointers because a list of vectors would copy both tables.
  for (const std::vector<Case>* table : {&made, &others}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ParseVersionsEntry(c.name), c.want);
      // Derived from the same expected kind, so the short question and the full parse cannot
      // disagree.
      EXPECT_EQ(IsStagingName(c.name), c.want.kind != K::kVersion);
    }
  }

  const AppPaths paths = AppPathsFromBase("/b");
  struct Temp {
    std::string name;
    bool launcher_temp;
  };
  // The files copied into LauncherDir are the stable launcher and its worker;
  // their temporaries, and only those, are the stable launcher's.
  EXPECT_EQ(StableLauncherFileNames(), (std::vector<std::string>{path::Base(StableLauncherPath(paths)),
                                                                 path::Base(StableUpdateWorkerPath(paths))}));
  // The first two rows use the template that files::TempFileTemplate makes, which ties this test
  // to the real naming of temporaries. A mark with nothing after it does not count. The "x" rows
  // show that the owner is compared as a whole: "kestrilo-launcherx" merely begins with the
  // launcher's name.
  const std::vector<Temp> launcher_dir = {
      {path::Base(files::TempFileTemplate(StableLauncherPath(paths))), true},
      {path::Base(files::TempFileTemplate(StableUpdateWorkerPath(paths))), true},
      {"kestrilo-launcher.tmp-a1B2c3", true},
      {"kestrilo-update-worker.tmp-a1B2c3", true},
      {"kestrilo-launcher", false},
      {"kestrilo-update-worker", false},
      {"kestrilo-launcher.tmp-", false},
      {"kestrilo-update-worker.tmp-", false},
      {"kestrilo-launcherx.tmp-1", false},
      {"kestrilo-update-workerx.tmp-1", false},
      {"kestrilo-update.tmp-1", false},
      {"launcher.sock", false},
      {"launcher.sock.lock", false},
      {"launcher.sock.tmp-1", false},
  };
  for (const Temp& t : launcher_dir) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(IsStableLauncherTemporary(t.name), t.launcher_temp);
  }

  struct Bundle {
    std::string launcher;
    std::optional<std::string> bundle;
  };
  // The first row is the round trip through BundledLauncherPath, and the second shows that the
  // bundle may have any name. From "Contents/MacOS" four steps up pass the bundle and end at
  // "/Applications", which lacks the ".app" ending.
  const std::vector<Bundle> bundles = {
      {BundledLauncherPath("/v/1.2.3"), AppBundlePath("/v/1.2.3")},
      {"/Applications/Other.app/Contents/Resources/launcher/kestrilo-launcher", "/Applications/Other.app"},
      // Three levels below a bundle, as in Contents/MacOS: not a bundled launcher.
      {"/Applications/Kestrilo.app/Contents/MacOS/kestrilo-launcher", std::nullopt},
      {"/usr/local/bin/kestrilo-launcher", std::nullopt},
      {StableLauncherPath(paths), std::nullopt},
  };
  for (const Bundle& b : bundles) {
    SCOPED_TRACE(b.launcher);
    EXPECT_EQ(BundleOfBundledLauncher(b.launcher), b.bundle);
  }
}

// Every name the layout makes is told back as what it is, in the directory
// it is made in, and a name it does not make is nothing of the layout's.
TEST(AppPaths, ClassifyTellsEveryMadeNameBack) {
  using D = LayoutDir;
  using K = EntryKind;
  // The directories below are never created; the paths serve only to yield entry names through
  // path::Base.
  const AppPaths paths = AppPathsFromBase("/b");
  const std::string root = paths.AppRoot;
  const std::string artifact = path::Base(ArtifactPath(root, "kestrilo-1.2.3-mac.zip"));
  const std::string pointer = path::Base(paths.CurrentPointerPath);
  const std::string record = path::Base(ReleaseRecordPathIn(paths.StateDir));
  struct Case {
    D dir;
    std::string name;
    LayoutEntry want;
  };
  // Expected owners differ by kind. Versions and staging directories give the bare version,
  // partial downloads and resume records the artifact, and a temporary the file it will replace or
  // belongs to, even when that is itself a companion, as in the resume record's row. The remaining
  // kinds give their own name back.
  const std::vector<Case> made = {
      {D::kVersions, path::Base(VersionDir(root, "1.2.3")), {K::kVersion, "1.2.3"}},
      {D::kVersions, path::Base(VersionDir(root, "1.2.3-beta+7")), {K::kVersion, "1.2.3-beta+7"}},
      {D::kVersions, path::Base(StagingDir(root, "1.2.3")), {K::kStaging, "1.2.3"}},
      {D::kVersions, path::Base(BootstrapStagingDir(root, "1.2.3")), {K::kBootstrapStaging, "1.2.3"}},
      {D::kAppRoot, pointer, {K::kPointer, pointer}},
      {D::kAppRoot, files::BackupFileName(pointer), {K::kPointerBackup, "current.json.bak"}},
      {D::kAppRoot, files::LockFileName(pointer), {K::kPointerLock, "current.json.lock"}},
      {D::kAppRoot, path::Base(VersionsDirIn(root)), {K::kLayoutSubdir, "versions"}},
      {D::kAppRoot, path::Base(DownloadsDir(root)), {K::kLayoutSubdir, "downloads"}},
      {D::kAppRoot, path::Base(files::TempFileTemplate(pointer)), {K::kTemporary, pointer}},
      {D::kAppRoot, "current.json.bak.tmp-a1B2c3", {K::kTemporary, "current.json.bak"}},
      {D::kDownloads, artifact, {K::kArchive, artifact}},
      {D::kDownloads, files::PartialFileName(artifact), {K::kPartialDownload, artifact}},
      {D::kDownloads, files::ResumeRecordName(artifact), {K::kResumeRecord, artifact}},
      {D::kDownloads,
       files::TempFileTemplate(files::ResumeRecordName(artifact)),
       {K::kTemporary, files::ResumeRecordName(artifact)}},
      {D::kState, path::Base(SessionFilePath(paths)), {K::kSessionFile, "launcher-session.json"}},
      {D::kState, "launcher-session.json.tmp-x", {K::kTemporary, "launcher-session.json"}},
      {D::kState, record, {K::kRecordFile, "releases.json"}},
      {D::kState, path::Base(RolloutBucketPathIn(paths.StateDir)), {K::kRecordFile, "rollout.json"}},
      {D::kState, files::LockFileName(record), {K::kRecordLock, "releases.json.lock"}},
      {D::kState, files::TempFileTemplate(record), {K::kTemporary, record}},
      {D::kState, path::Base(AppRecordPathIn(paths.StateDir)), {K::kAppRecord, "app.json"}},
      {D::kState, "app.json.tmp-x", {K::kTemporary, "app.json"}},
      {D::kLauncher, path::Base(StableLauncherPath(paths)), {K::kStableLauncherFile, "kestrilo-launcher"}},
      {D::kLauncher, path::Base(StableUpdateWorkerPath(paths)), {K::kStableLauncherFile, "kestrilo-update-worker"}},
      {D::kLauncher, files::TempFileTemplate("kestrilo-update-worker"), {K::kTemporary, "kestrilo-update-worker"}},
  };
  // In the archive rows an incomplete mark leaves an ordinary name, and in the downloads directory
  // such a name is an archive. The rows with a known name in the wrong directory show that the
  // directory decides: "current.json" is a version under versions and unknown in the state
  // directory.
  const std::vector<Case> others = {
      // The companions' marks need something before them, and a temporary
      // something after.
      {D::kDownloads, ".partial", {K::kArchive, ".partial"}},
      {D::kDownloads, "a.zip.tmp-", {K::kArchive, "a.zip.tmp-"}},
      // A mark that is not last: the last one tells.
      {D::kDownloads, "a.zip.partial.tmp-1", {K::kTemporary, "a.zip.partial"}},
      {D::kDownloads, "a.zip.tmp-1.partial", {K::kPartialDownload, "a.zip.tmp-1"}},
      {D::kVersions, ".staging", {K::kVersion, ".staging"}},
      {D::kVersions, "1.2.3.staging.old", {K::kVersion, "1.2.3.staging.old"}},
      // A name of one directory is nothing special in another.
      {D::kVersions, pointer, {K::kVersion, pointer}},
      {D::kState, pointer, {K::kUnknown, pointer}},
      {D::kAppRoot, record, {K::kUnknown, record}},
      {D::kAppRoot, "1.2.3.staging", {K::kUnknown, "1.2.3.staging"}},
      {D::kLauncher, "launcher.sock", {K::kUnknown, "launcher.sock"}},
      {D::kState, "rollout.json.lock", {K::kUnknown, "rollout.json.lock"}},
      {D::kAppRoot, "current.json.old", {K::kUnknown, "current.json.old"}},
  };
  for (const std::vector<Case>* table : {&made, &others}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Classify(c.dir, c.name), c.want);
    }
  }
  // The made names of one directory are told apart: no two rows claim the
  // same name.
  for (const Case& a : made) {
    for (const Case& b : made) {
      // The addresses are compared so that a row is not held against itself. Only rows of the same
      // directory count, as entries of different directories cannot collide.
      if (&a != &b && a.dir == b.dir) {
        EXPECT_NE(a.name, b.name);
      }
    }
  }
}

TEST(AppPaths, OneRuleForAVersionName) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The row with a NUL passes the length 5 explicitly; built from the bare literal, the string
  // would end at the NUL and become "1.0", which is valid. The last group contains no forbidden
  // character and fails only because Classify takes those names for staging directories or
  // companions.
  const std::vector<Case> cases = {
      {"1.2.3", true},
      {"1.2.3-beta.1+build", true},
      {"2026.01", true},
      {"release one", true},  // any one directory name the layout does not claim
      {"", false},
      {".", false},
      {"..", false},
      {"1.0/x", false},
      {"..\\x", false},
      {"1.0\n", false},
      {std::string("1.0\0x", 5), false},
      {"1.0\t", false},
      {"1.0\x7f", false},
      {"1.0\x1b[31m", false},
      // Names the versions directory reads as something else.
      {"1.0.staging", false},
      {"1.0.bootstrap-staging", false},
      {"1.0.partial", false},
      {"1.0.resume", false},
      {"1.0.tmp-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsVersionName(c.name), c.valid);
  }
}

TEST(AppPaths, TheLiveSetHoldsRecordedVersionsAndTheirDirectories) {
  // A relative recorded path is joined to the app root.
  EXPECT_EQ(VersionDirOf("/b/App", "versions/1.0.0", "1.0.0"), "/b/App/versions/1.0.0");
  // An absolute one ignores the root and the version, and loses its trailing slash in cleaning.
  EXPECT_EQ(VersionDirOf("/b/App", "/dev/tree/", "1.0.0"), "/dev/tree");
  EXPECT_EQ(VersionDirOf("/b/App", "", "1.0.0"), "/b/App/versions/1.0.0");
  // Stays empty and does not become "." or the versions directory, so nothing can be held by
  // mistake.
  EXPECT_EQ(VersionDirOf("/b/App", "", ""), "");
  LiveSet live;
  live.Add("/b/App", "", "1.0.0");
  // The version and its directory differ here: "2.0.0" is recorded as living in
  // "versions/dev/build". The table below needs this to reach both ways of being held.
  live.Add("/b/App", "versions/dev/build", "2.0.0");
  // Must add neither an empty version nor an empty directory; the next check shows that for the
  // versions.
  live.Add("/b/App", "", "");
  EXPECT_EQ(live.versions, (std::set<std::string>{"1.0.0", "2.0.0"}));
  struct Case {
    std::string name;
    bool live;
  };
  // "2.0.0" is held by its version alone, as no directory "versions/2.0.0" was recorded, and "dev"
  // only because "dev/build" lies inside it. "1.0.0.staging" is not held: a live version does not
  // protect the staging directory that bears its name.
  for (const Case& c : std::vector<Case>{{"1.0.0", true},
                                         {"2.0.0", true},
                                         {"dev", true},  // holds a recorded directory
                                         {"1.0.0.staging", false},
                                         {"dev.staging", false},
                                         {"0.9.0", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live.Holds("/b/App", c.name), c.live);
  }
}

}  // namespace
}  // namespace kestrilo::platform
