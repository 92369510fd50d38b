#include "platform/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/os.h"
#include "testing/temp_dir.h"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;

// A base directory with an app root "App" holding one version per kind of
// executable, and a file outside the root.
class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    root_ = base_ + "/App";
    File("versions/1.2.3/Kestrilo.app/Contents/MacOS/Kestrilo");
    File("versions/2.0.0/Kestrilo.exe");
    File("versions/3.0.0/Kestrilo");
    fs::create_directories(root_ + "/versions/4.0.0");
    fs::create_directories(root_ + "/versions/5.0.0/Kestrilo");  // a directory named like the executable
    File("versions/6.0.0/bin/Kestrilo");
    fs::create_symlink("bin/Kestrilo", root_ + "/versions/6.0.0/Kestrilo");
    fs::create_directories(root_ + "/versions/7.0.0");
    fs::create_symlink("none", root_ + "/versions/7.0.0/Kestrilo");
    fs::create_directories(base_ + "/other");
    std::ofstream(base_ + "/other/Kestrilo") << "outside";
  }

  // Creates the parent directories first, as opening a stream for writing does not. No execute
  // permission is set, and none is needed: validation only asks whether the path exists and is not
  // a directory.
  void File(const std::string& rel) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
  }

  test::TempDir tmp_{"kestrilo-executable"};
  std::string base_;
  std::string root_;
};

TEST_F(ExecutableTest, ResolvesPerPointerAndSystem) {
  struct Case {
    const char* os;
    std::string app_path;
    std::string version;
    std::optional<std::string> want;  // path under the app root; nullopt: ErrAppExecutableMissing
  };
  const std::string mac = "versions/1.2.3/Kestrilo.app/Contents/MacOS/Kestrilo";
  const std::vector<Case> cases = {
      {"darwin", "versions/1.2.3", "", mac},
      {"darwin", "", "1.2.3", mac},
      {"darwin", root_ + "/versions/1.2.3", "", mac},
      {"darwin", "versions//1.2.3/", "9.9.9", mac},  // the app path wins over the version
      {"windows", "", "2.0.0", "versions/2.0.0/Kestrilo.exe"},
      {"linux", "", "3.0.0", "versions/3.0.0/Kestrilo"},
      {"freebsd", "versions/3.0.0", "", "versions/3.0.0/Kestrilo"},
      {"Darwin", "", "3.0.0", "versions/3.0.0/Kestrilo"},  // names compare exactly
      {"linux", "versions/3.0.0/Kestrilo", "", "versions/3.0.0/Kestrilo"},
      {"darwin", root_ + "/versions/3.0.0/Kestrilo", "", "versions/3.0.0/Kestrilo"},
      {"linux", "", "6.0.0", "versions/6.0.0/Kestrilo"},  // a link to a file of its own version
      {"Darwin", "", "1.2.3", std::nullopt},
      {"windows", "", "3.0.0", std::nullopt},
      {"linux", "", "1.2.3", std::nullopt},
      {"linux", "", "4.0.0", std::nullopt},
      {"linux", "versions/4.0.0", "", std::nullopt},  // the directory itself is no executable
      {"linux", "", "5.0.0", std::nullopt},
      {"linux", "", "7.0.0", std::nullopt},  // a dangling link
      {"linux", "", "8.0.0", std::nullopt},  // no such version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " app path " + c.app_path + " version " + c.version);
    Result<std::string> got = ResolveExecutable(root_, c.os, c.app_path, c.version);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, root_ + "/" + *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), ErrAppExecutableMissing);
      EXPECT_EQ(got.error().text(), "app executable is missing");
    }
  }
}

TEST_F(ExecutableTest, EmptySystemNameIsTheRunningSystem) {
  for (const char* version : {"1.2.3", "2.0.0", "3.0.0"}) {
    SCOPED_TRACE(version);
    Result<std::string> empty = ResolveExecutable(root_, "", "", version);
    Result<std::string> running = ResolveExecutable(root_, RunningOS(), "", version);
    // At most one of the three versions fits the running system, so for the others agreement means
    // that both calls fail. The paths are compared only when there are some.
    ASSERT_EQ(empty.has_value(), running.has_value());
    if (empty) {
      EXPECT_EQ(*empty, *running);
    }
  }
}

TEST_F(ExecutableTest, TakesTheFieldsOfAPointerRecord) {
  struct Pointer {
    std::string CurrentVersion = "3.0.0";
    std::string CurrentAppPath;
  };
  // Three arguments select the template, which accepts any type with these two fields. The empty
  // app path sends the lookup to the version, giving versions/3.0.0.
  Result<std::string> got = ResolveExecutable(root_, "linux", Pointer{});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, root_ + "/versions/3.0.0/Kestrilo");
}

// An installed version is a directory of its own, and its executable is not
// reached through a link out of it: a worker taken over by a server could
// otherwise have the launcher start a program from anywhere. Links inside
// the version's tree (an app bundle's own) are followed.
TEST_F(ExecutableTest, FollowsNoLinkOutOfTheVersion) {
  const std::string outside = base_ + "/outside";
  fs::create_directories(outside + "/Kestrilo.app/Contents/MacOS");
  std::ofstream(outside + "/Kestrilo") << "x";
  std::ofstream(outside + "/Kestrilo.app/Contents/MacOS/Kestrilo") << "x";
  const std::string versions = root_ + "/versions";
  fs::create_directory_symlink(outside, versions + "/10.0.0");              // out of the layout
  fs::create_directory_symlink(versions + "/3.0.0", versions + "/10.0.1");  // another version
  fs::create_directory_symlink("3.0.0", versions + "/10.0.2");              // the same, relative
  std::ofstream(versions + "/10.0.3") << "x";                               // a file
  ASSERT_EQ(mkfifo((versions + "/10.0.4").c_str(), 0600), 0);               // nothing waits on it
  auto link = [&](const std::string& text, const std::string& rel) {
    fs::create_directories(fs::path(versions + "/" + rel).parent_path());
    fs::create_symlink(text, versions + "/" + rel);
  };
  link(versions + "/3.0.0/Kestrilo", "11.0.0/Kestrilo");  // absolute, even inside the root
  link("../3.0.0/Kestrilo", "11.0.1/Kestrilo");           // into another version
  link("../../../other/Kestrilo", "11.0.2/Kestrilo");     // out of the layout
  link("a/../../3.0.0/Kestrilo", "11.0.3/Kestrilo");      // through a name that is not there
  fs::create_directories(versions + "/11.0.4/a/b");
  link("..", "11.0.4/a/b/up");
  link("a/b/up/../../3.0.0/Kestrilo", "11.0.4/Kestrilo");  // cleans inside, leads out through a link
  link(outside + "/Kestrilo.app", "11.0.5/Kestrilo.app");  // the bundle itself
  link("../../../../outside/Kestrilo.app/Contents/MacOS", "11.0.6/Kestrilo.app/Contents/MacOS");
  // A bundle's own links: the executable through a framework-like chain.
  File("versions/12.0.0/Kestrilo.app/Contents/Frameworks/Kestrilo Helper.framework/Versions/A/Kestrilo");
  link("A", "12.0.0/Kestrilo.app/Contents/Frameworks/Kestrilo Helper.framework/Versions/Current");
  link("Frameworks/Kestrilo Helper.framework/Versions/Current", "12.0.0/Kestrilo.app/Contents/MacOS");

  const std::string escapes = " leads out of its version directory through a symbolic link";
  struct Case {
    const char* os;
    std::string app_path;
    std::string version;
    std::string error;  // empty: resolved to `want`
    std::string want = "";
  };
  const std::vector<Case> cases = {
      {"linux", "", "10.0.0", "app version is not a directory of its own: " + versions + "/10.0.0 is a symbolic link"},
      {"linux", "", "10.0.1", "app version is not a directory of its own: " + versions + "/10.0.1 is a symbolic link"},
      {"linux", "versions/10.0.2", "",
       "app version is not a directory of its own: " + root_ + "/versions/10.0.2 is a symbolic link"},
      {"linux", "", "10.0.3", "app version is not a directory of its own: " + versions + "/10.0.3 is not a directory"},
      {"linux", "", "10.0.4", "app version is not a directory of its own: " + versions + "/10.0.4 is not a directory"},
      // The pointer naming the executable itself: a regular file, no link.
      {"linux", "versions/6.0.0/Kestrilo", "",
       "app version is not a directory of its own: " + root_ + "/versions/6.0.0/Kestrilo is a symbolic link"},
      {"linux", "", "11.0.0", "app executable escapes app root: " + versions + "/11.0.0/Kestrilo" + escapes},
      {"linux", "", "11.0.1", "app executable escapes app root: " + versions + "/11.0.1/Kestrilo" + escapes},
      {"linux", "", "11.0.2", "app executable escapes app root: " + versions + "/11.0.2/Kestrilo" + escapes},
      {"linux", "", "11.0.3", "app executable escapes app root: " + versions + "/11.0.3/Kestrilo" + escapes},
      {"linux", "", "11.0.4", "app executable escapes app root: " + versions + "/11.0.4/Kestrilo" + escapes},
      {"darwin", "", "11.0.5",
       "app executable escapes app root: " + versions + "/11.0.5/Kestrilo.app/Contents/MacOS/Kestrilo" + escapes},
      {"darwin", "", "11.0.6",
       "app executable escapes app root: " + versions + "/11.0.6/Kestrilo.app/Contents/MacOS/Kestrilo" + escapes},
      {"darwin", "", "12.0.0", "", "versions/12.0.0/Kestrilo.app/Contents/MacOS/Kestrilo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " app path " + c.app_path + " version " + c.version);
    Result<std::string> got = ResolveExecutable(root_, c.os, c.app_path, c.version);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, root_ + "/" + c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(Is(got.error(),
                   c.error.starts_with("app version") ? ErrAppVersionNotOwnDirectory : ErrAppExecutableEscapesRoot));
  }

  // The versions directory itself as a link, here to the real one.
  const std::string root2 = base_ + "/App2";
  fs::create_directories(root2);
  fs::create_directory_symlink(versions, root2 + "/versions");
  Result<std::string> got = ResolveExecutable(root2, "linux", "", "3.0.0");
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().text(), "app version is not a directory of its own: " + root2 + "/versions is a symbolic link");
  // The app root is taken as given, links and all.
  fs::create_directory_symlink(root_, base_ + "/AppLink");
  got = ResolveExecutable(base_ + "/AppLink", "linux", "", "3.0.0");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, base_ + "/AppLink/versions/3.0.0/Kestrilo");
}

TEST_F(ExecutableTest, RefusesPointersOutsideTheAppRoot) {
  // Each names an existing executable outside the root, so only the
  // refusal before any lookup can explain the error.
  struct Case {
    std::string app_path;
    std::string version;
  };
  // The version "../../other" is joined below "versions": the first ".." cancels that directory
  // and the second the root, which leaves "other" beside App.
  const std::vector<Case> cases = {
      {"../other", ""},                    // a directory beside the root
      {"../other/Kestrilo", ""},           // the executable itself
      {base_ + "/other", ""},              // absolute
      {root_ + "/../other/Kestrilo", ""},  // absolute, through the root
      {"", "../../other"},                 // a version that climbs out
      {"versions/../../other", "3.0.0"},   // the app path wins, and climbs out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("app path " + c.app_path + " version " + c.version);
    Result<std::string> got = ResolveExecutable(root_, "linux", c.app_path, c.version);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), ErrAppExecutableEscapesRoot);
    EXPECT_EQ(got.error().text(), "app executable escapes app root");
  }
}

TEST_F(ExecutableTest, RefusesTextsHoldingNul) {
  using namespace std::string_literals;
  // The system would stop at the NUL and look at evil.sh outside the root,
  // while the text as a whole cleans to a path inside it.
  std::ofstream(base_ + "/evil.sh") << "#!/bin/sh\n";
  const std::string attack = root_ + "/../evil.sh\0/../App/versions/3.0.0"s;
  struct Case {
    const char* name;
    std::string root, app_path, version;
    std::string shown;  // the text the error names
  };
  const std::vector<Case> cases = {
      {"escape through the app path", root_, attack, "", attack},
      {"relative app path", root_, "../evil.sh\0/../App/versions/3.0.0"s, "", "../evil.sh\0/../App/versions/3.0.0"s},
      {"end of the app path", root_, "versions/3.0.0/Kestrilo\0"s, "", "versions/3.0.0/Kestrilo\0"s},
      {"start of the version", root_, "",
       "\0"s
       "3.0.0",
       "\0"s
       "3.0.0"},
      {"inside the root", root_ + "\0x"s, "versions/3.0.0", "", root_ + "\0x"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ResolveExecutable(c.root, "linux", c.app_path, c.version);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), "stat " + c.shown + ": invalid argument");
    EXPECT_EQ(got.error().sys_errno(), EINVAL);
  }

  // The checks on their own, with the NUL at each end and inside.
  const std::string exe = root_ + "/versions/3.0.0/Kestrilo";
  for (const std::string& path : {"\0"s + exe, exe + "\0"s, exe + "\0/../../3.0.0/Kestrilo"s}) {
    SCOPED_TRACE(path.find('\0'));
    EXPECT_EQ(ValidateExecutable(root_, path).text(), "stat " + path + ": invalid argument");
    EXPECT_EQ(ValidateInsideAppRoot(root_, path).text(), "stat " + path + ": invalid argument");
    EXPECT_EQ(ValidateInsideAppRoot(path, root_).text(), "stat " + path + ": invalid argument");
  }
}

TEST_F(ExecutableTest, RequiresRootThenAppPathOrVersion) {
  Result<std::string> got = ResolveExecutable(root_, "linux", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "current app path is required");
  got = ResolveExecutable("", "linux", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "app root is required");
  // With both other fields filled in, the missing root is still what gets reported.
  got = ResolveExecutable("", "linux", "versions/3.0.0", "3.0.0");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "app root is required");
}

TEST_F(ExecutableTest, ValidatesExecutables) {
  // An Error is true when it holds a failure, so EXPECT_FALSE means that validation succeeded.
  EXPECT_FALSE(ValidateExecutable(root_, root_ + "/versions/3.0.0/Kestrilo"));
  EXPECT_FALSE(ValidateExecutable(root_, root_ + "/versions/6.0.0/Kestrilo"));

  const std::string dir = root_ + "/versions/4.0.0";
  Error err = ValidateExecutable(root_, dir);
  EXPECT_EQ(err.text(), "app executable is missing: " + dir + " is a directory");
  // The directory error wraps the plain one: Is finds it inside, while the two do not compare
  // equal.
  EXPECT_TRUE(Is(err, ErrAppExecutableMissing));
  EXPECT_NE(err, ErrAppExecutableMissing);

  // A link to a directory is followed.
  fs::create_directory_symlink(dir, root_ + "/versions/dirlink");
  err = ValidateExecutable(root_, root_ + "/versions/dirlink");
  EXPECT_EQ(err.text(), "app executable is missing: " + root_ + "/versions/dirlink is a directory");

  EXPECT_EQ(ValidateExecutable(root_, root_ + "/versions/8.0.0/Kestrilo"), ErrAppExecutableMissing);
  EXPECT_EQ(ValidateExecutable(root_, root_ + "/versions/7.0.0/Kestrilo"), ErrAppExecutableMissing);

  // Any other failure to look the path up is passed on as it is.
  const std::string under_file = root_ + "/versions/3.0.0/Kestrilo/x";
  err = ValidateExecutable(root_, under_file);
  EXPECT_EQ(err.text(), "stat " + under_file + ": not a directory");
  EXPECT_FALSE(Is(err, ErrAppExecutableMissing));

  // This file exists, so the error can only come from the containment check that runs before the
  // lookup.
  EXPECT_EQ(ValidateExecutable(root_, base_ + "/other/Kestrilo"), ErrAppExecutableEscapesRoot);
  EXPECT_EQ(ValidateExecutable("", root_ + "/versions/3.0.0/Kestrilo"), ErrAppExecutableEscapesRoot);
}

TEST(ValidateInsideAppRoot, DecidesLexically) {
  std::vector<char> cwd(4096);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  // Needed for the rows that mix a relative path with an absolute one, and for "../App", which
  // equals the root "App" only when the working directory is "/".
  const std::string here = cwd.data();
  struct Case {
    std::string root;
    std::string path;
    bool inside;
  };
  // "/r/Appx" begins with "/r/App", but the character after the prefix is "x" and not a separator,
  // so it is outside. "/r/App/../App2" is cleaned to "/r/App2" first and fails the same way.
  const std::vector<Case> cases = {
      {"/r/App", "/r/App", true},
      {"/r/App", "/r/App/", true},
      {"/r/App/", "/r/App/versions", true},
      {"/r/App", "/r/App/a/../b", true},
      {"/r/App", "/r/App/versions/..", true},
      {"/r//App/.", "/r/App/versions/1.2.3", true},
      {"/r/App", "/r/App/.x/..y", true},  // only the first element is looked at
      {"/r/App", "/r/App/..cache", false},
      {"/r/App", "/r/App/../App2", false},
      {"/r/App", "/r/Appx", false},
      {"/r/App", "/r", false},
      {"/r/App", "/other", false},
      {"/r/App", "/r/App/versions/../../x", false},
      {"/", "/anything/at/all", true},
      {"/", "/..x", false},
      {"", "/r/App", false},
      {"/r/App", "", false},
      {"", "", false},
      // Relative paths are taken against the working directory.
      {"App", "App/versions/1.2.3", true},
      {"App", here + "/App/versions", true},
      {here + "/App", "App/versions", true},
      {"App", "versions", false},
      {"App", "../App", here == "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root " + c.root + " path " + c.path);
    Error err = ValidateInsideAppRoot(c.root, c.path);
    if (c.inside) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err, ErrAppExecutableEscapesRoot);
    }
  }
}

}  // namespace
}  // namespace kestrilo::platform
