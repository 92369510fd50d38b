#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kestrilo::platform {
namespace {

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

AppPaths Under(const std::string& b) {
  return {b + "/Launcher", b + "/State", b + "/App", b + "/App/versions", b + "/App/current.json"};
}

TEST(AppPaths, FromBase) {
  EXPECT_EQ(AppPathsFromBase("/tmp/x"), Under("/tmp/x"));
  EXPECT_EQ(AppPathsFromBase("/tmp/x/"), Under("/tmp/x"));
  EXPECT_EQ(AppPathsFromBase("work/base"), Under("work/base"));
  EXPECT_EQ(AppPathsFromBase("/tmp//x/./y/.."), Under("/tmp/x"));
  EXPECT_EQ(appPathsWithState("/b", "/s"),
            (AppPaths{"/b/Launcher", "/s", "/b/App", "/b/App/versions", "/b/App/current.json"}));
}

TEST(AppPaths, DefaultsPerSystem) {
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    Result<std::string> self;
    Result<AppPaths> want;
  };
  const std::string mac = "/Users/ann/Library/Application Support/Kestrilo";
  const std::string linux = "/home/ann/.local/share/Kestrilo";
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
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), c.want.error()));
      EXPECT_EQ(got.error().text(), c.want.error().text());
    }
  }
}

TEST(AppPaths, BootstrapUsesOverrideElseTheMacLayout) {
  Result<AppPaths> override = BootstrapAppPaths(FakeEnv({{"KESTRILO_LAUNCHER_BASE_DIR", "/tmp/x/"}}));
  ASSERT_TRUE(override.has_value());
  EXPECT_EQ(*override, Under("/tmp/x"));
  Result<AppPaths> mac = BootstrapAppPaths(FakeEnv({{"HOME", "/home/ann"}}));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, Under("/home/ann/Library/Application Support/Kestrilo"));
  EXPECT_EQ(BootstrapAppPaths(FakeEnv({})).error().text(), "user home is required");
}

TEST(AppPaths, LayoutNames) {
  const AppPaths paths = AppPathsFromBase("/b");
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"versions", VersionsDirIn(paths.AppRoot), paths.VersionsDir},
      {"version", VersionDir("/b/App", "1.2.3"), "/b/App/versions/1.2.3"},
      {"relative version", VersionDir("", "1.2.3"), "versions/1.2.3"},
      {"staging", StagingDir("/b/App", "1.2.3"), "/b/App/versions/1.2.3.staging"},
      {"downloads", DownloadsDir("/b/App/"), "/b/App/downloads"},
      {"pointer", PointerPathIn(paths.AppRoot), paths.CurrentPointerPath},
      {"session", SessionFilePath(paths.StateDir), "/b/State/launcher-session.json"},
      {"stable launcher", StableLauncherPath(paths), "/b/Launcher/kestrilo-launcher"},
      {"bundle", AppBundlePath("/v/1.2.3"), "/v/1.2.3/Kestrilo.app"},
      {"bundled launcher", BundledLauncherPath("/v/1.2.3"),
       "/v/1.2.3/Kestrilo.app/Contents/Resources/launcher/kestrilo-launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace kestrilo::platform
