/*
 * Checks the layout functions against literal paths, and the recognising functions against names
 * that the building functions made. FakeEnv replaces the process environment and the executable
 * lookup, so results do not depend on the machine running the tests. Most tests are tables walked
 * in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/file_names.h"
#include "base/path.h"

namespace kestrilo::platform {
namespace {

// Both lambdas capture by value because they outlive this call's arguments. A missing variable
// reads as an empty string, as it does in LayoutEnvironment::Process. By default the executable
// lookup fails.
LayoutEnvironment FakeEnv(std::map<std::string, std::string> vars, Result<std::string> self = Fail(Error::New("no"))) {
  return LayoutEnvironment{
      .getenv =
          [vars](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
          },
      .executable_path = [self] { return self; },
  };
}

// Spells out the expected layout by plain concatenation, independently of path::Join. Nothing is
// cleaned, so `b` must have no trailing slash, and the values must follow the field order of
// AppPaths.
AppPaths Under(const std::string& b) {
  return {b + "/Launcher", b + "/State", b + "/App", b + "/App/versions", b + "/App/current.json"};
}

TEST(AppPaths, FromBase) {
  EXPECT_EQ(AppPathsFromBase("/tmp/x"), Under("/tmp/x"));
  EXPECT_EQ(AppPathsFromBase("/tmp/x/"), Under("/tmp/x"));
  EXPECT_EQ(AppPathsFromBase("work/base"), Under("work/base"));
  // The doubled slash collapses, "." drops out and "y/.." cancels, which leaves "/tmp/x".
  EXPECT_EQ(AppPathsFromBase("/tmp//x/./y/.."), Under("/tmp/x"));
  // A separate state directory moves StateDir alone; the pointer stays under App.
  EXPECT_EQ(appPathsWithState("/b", "/s"),
            (AppPaths{"/b/Launcher", "/s", "/b/App", "/b/App/versions", "/b/App/current.json"}));
}

TEST(AppPaths, DefaultsPerSystem) {
  // `self` matters only to Windows rows that have LOCALAPPDATA. The rows that leave it as {} never
  // reach the lookup.
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    Result<std::string> self;
    Result<AppPaths> want;
  };
  const std::string mac = "/Users/ann/Library/Application Support/Kestrilo";
  const std::string linux = "/home/ann/.local/share/Kestrilo";
  // The "Darwin" and "freebsd" rows pin the fallback to the Linux layout, and the "/ignored" row
  // shows that the override has no effect here. Of the Windows rows, the first finds its base
  // around a lower-case "launcher" directory, while "bin" and a failed lookup both fall back to
  // LOCALAPPDATA. In all three the state and the pointer stay under LOCALAPPDATA.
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
    // Stops the test on a mismatch, because the lines below read the value or the error of both
    // results and need them to agree on which one is there.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // Checks which error it is as well as its text, so a different error with the same message
      // should not pass unnoticed.
      EXPECT_TRUE(Is(got.error(), c.want.error()));
      EXPECT_EQ(got.error().text(), c.want.error().text());
    }
  }
}

TEST(AppPaths, BootstrapUsesOverrideElseTheMacLayout) {
  // HOME is absent, so this also shows that the override needs no home directory. The trailing
  // slash is cleaned away.
  Result<AppPaths> override = BootstrapAppPaths(FakeEnv({{"KESTRILO_LAUNCHER_BASE_DIR", "/tmp/x/"}}));
  ASSERT_TRUE(override.has_value());
  EXPECT_EQ(*override, Under("/tmp/x"));
  // A Linux-style home still gets the "Library/Application Support" layout, since the bootstrap
  // asks for "darwin" by name.
  Result<AppPaths> mac = BootstrapAppPaths(FakeEnv({{"HOME", "/home/ann"}}));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, Under("/home/ann/Library/Application Support/Kestrilo"));
  // With neither variable set, the failure comes through from DefaultAppPaths unchanged.
  EXPECT_EQ(BootstrapAppPaths(FakeEnv({})).error().text(), "user home is required");
}

TEST(AppPaths, LayoutNames) {
  const AppPaths paths = AppPathsFromBase("/b");
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // The "versions" and "pointer" rows compare a helper with the matching AppPaths field, so the
  // two routes to one path cannot drift apart. The other rows use literals, which catch a changed
  // constant. An empty root must give a relative path, and a bare launcher name must give a bare
  // worker name.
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
  // path::Base cuts each built path down to the entry name a directory listing would show.
  // "1.0.0.bootstrap-staging.staging" loses only its last suffix, because it does not end in
  // ".bootstrap-staging". The plain version row avoids such endings: "2.0.0.staging" on its own
  // parses as staging of "2.0.0".
  const std::vector<Case> made = {
      {path::Base(VersionDir("/b/App", "1.2.3")), {K::kVersion, "1.2.3"}},
      {path::Base(StagingDir("/b/App", "1.2.3")), {K::kStaging, "1.2.3"}},
      {path::Base(BootstrapStagingDir("/b/App", "1.2.3")), {K::kBootstrapStaging, "1.2.3"}},
      // A release may call itself anything that is one directory name; its
      // staging names still tell it back.
      {path::Base(StagingDir("/b/App", "2.0.0.staging")), {K::kStaging, "2.0.0.staging"}},
      {path::Base(BootstrapStagingDir("/b/App", "2.0.0.staging")), {K::kBootstrapStaging, "2.0.0.staging"}},
      {path::Base(StagingDir("/b/App", "1.0.0.bootstrap-staging")), {K::kStaging, "1.0.0.bootstrap-staging"}},
  };
  // Near misses, which all stay versions with the whole name kept: a bare suffix has no version
  // before it, "-staging" lacks the dot, and ".staging.old" has the suffix in the middle.
  const std::vector<Case> others = {
      {"1.2.3", {K::kVersion, "1.2.3"}},
      {".staging", {K::kVersion, ".staging"}},
      {".bootstrap-staging", {K::kVersion, ".bootstrap-staging"}},
      {"1.2.3-staging", {K::kVersion, "1.2.3-staging"}},
      {"1.2.3.staging.old", {K::kVersion, "1.2.3.staging.old"}},
      {"1.2.3.bootstrap", {K::kVersion, "1.2.3.bootstrap"}},
      {"custom", {K::kVersion, "custom"}},
  };
  for (const std::vector<Case>* table : {&made, &others}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ParseVersionsEntry(c.name), c.want);
      // Ties the yes-or-no answer to the parsed kind, so both staging kinds must count.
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
  // The first two rows take their names from TempFileTemplate, so the recogniser must accept what
  // the temporary-file helper makes. An empty part after ".tmp-" is not a temporary. The owner
  // must match in full, which rules out "kestrilo-launcherx", and "launcher.sock.tmp-1" belongs to
  // another file.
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
  // Four levels up from the MacOS row is "/Applications", one step past the bundle, so the ".app"
  // test fails. The stable launcher "/b/Launcher/kestrilo-launcher" reaches the root before the
  // four steps are used up and must give nothing.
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
    // Compares whole optionals, so a row expecting nothing fails if some path is returned.
    EXPECT_EQ(BundleOfBundledLauncher(b.launcher), b.bundle);
  }
}

}  // namespace
}  // namespace kestrilo::platform
