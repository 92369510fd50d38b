/*
 * Drives the bootstrap against a made-up app bundle in a scratch directory and checks what it
 * leaves on disk: the version directories, the pointer file, and the stable launcher with its
 * worker. The fixture gives each test a fresh bundle and an install base that does not exist yet.
 * Tests steer a run through the source files they rewrite or damage and through the copier they
 * pass in, which can count calls, fail part way or probe the lock. Pointer states come from an
 * earlier bootstrap or are written directly.
 */
#include "update/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file_names.h"
#include "base/files.h"
#include "base/path.h"
#include "platform/executable.h"
#include "testing/bundle.h"
#include "testing/temp_dir.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"

namespace kestrilo::update {
namespace {

using namespace platform::testing;
namespace fs = std::filesystem;

// The source bundle lives under dir_/dl and the install goes to dir_/base. SetUp only computes the
// paths below base and creates nothing there, so a test can take the absence of base as proof that
// a run wrote nothing.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test works with paths built
    // on an empty directory name.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    bundle_ = path::Join({dir_, "dl", "Kestrilo.app"});
    launcher_ = LauncherInBundle(bundle_);
    worker_ = UpdateWorkerInBundle(bundle_);
    paths_ = platform::AppPathsFromBase(path::Join({dir_, "base"}));
    ASSERT_TRUE(MakeBundle(bundle_));
  }

  // Uses the real tree copy unless a test passes its own copier.
  Result<std::string> Bootstrap(const std::string& version,
                                const platform::BundleCopier& copier = platform::copyBundleTree) {
    return BootstrapInstalledLayout(bundle_, launcher_, version, paths_, copier);
  }
  std::string VersionDir(const std::string& v) const { return path::Join({paths_.VersionsDir, v}); }
  // A missing versions directory gives an empty list, because the error_code overload does not
  // throw. Names are sorted since directory order is unspecified. Staging directories are siblings
  // of the version directories, so comparing the whole list also shows that none was left behind.
  std::vector<std::string> Versions() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& ent : fs::directory_iterator(paths_.VersionsDir, ec)) names.push_back(ent.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The raw bytes, so that any rewrite shows, even one that changes nothing but the time.
  std::string PointerBytes() const { return FileText(paths_.CurrentPointerPath); }
  std::string Stable() const { return platform::StableLauncherPath(paths_); }
  std::string StableWorker() const { return platform::StableUpdateWorkerPath(paths_); }

  test::TempDir tmp_{"kestrilo-boot"};
  std::string dir_, bundle_, launcher_, worker_;
  platform::AppPaths paths_;
};

TEST_F(BootstrapTest, FirstInstallCopiesTheBundleAndWritesThePointer) {
  // Lower bound for UpdatedAt below. The comparison is in whole seconds and allows equality, since
  // the install may finish within the same second.
  Time before = Time::Now();
  Result<std::string> stable = Bootstrap("1.4.2");
  ASSERT_TRUE(stable) << stable.error().text();
  EXPECT_EQ(*stable, path::Join({dir_, "base", "Launcher", "kestrilo-launcher"}));
  EXPECT_EQ(FileText(*stable), FileText(launcher_));
  EXPECT_EQ(ModeOf(*stable) & 07777, 0755u);
  EXPECT_EQ(StableWorker(), path::Join({dir_, "base", "Launcher", "kestrilo-update-worker"}));
  EXPECT_EQ(FileText(StableWorker()), FileText(worker_));
  EXPECT_EQ(ModeOf(StableWorker()) & 07777, 0755u);
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.4.2"});

  Result<CurrentPointer> pointer = ReadCurrentPointer(paths_.CurrentPointerPath);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->CurrentVersion, "1.4.2");
  // Relative to the app root, so the pointer does not record where the base directory is.
  EXPECT_EQ(pointer->CurrentAppPath, "versions/1.4.2");
  EXPECT_EQ(pointer->PreviousVersion, "");
  EXPECT_EQ(pointer->PreviousAppPath, "");
  EXPECT_EQ(pointer->Channel, "stable");
  EXPECT_EQ(pointer->LastKnownGoodVersion, "1.4.2");
  EXPECT_EQ(pointer->PendingVersion, "");
  EXPECT_GE(pointer->UpdatedAt.UnixSeconds(), before.UnixSeconds());

  // The installed bundle is what the launcher will start on macOS, and its
  // framework links resolve inside the version directory.
  Result<std::string> exe = platform::ResolveExecutable(paths_.AppRoot, "darwin", *pointer);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, path::Join({VersionDir("1.4.2"), "Kestrilo.app", "Contents", "MacOS", "Kestrilo"}));
  const std::string frameworks = path::Join({VersionDir("1.4.2"), "Kestrilo.app", "Contents", "Frameworks"});
  EXPECT_EQ(FileText(path::Join({frameworks, "Kestrilo Framework.framework", "Kestrilo Framework"})), "framework code");
  EXPECT_EQ(LinkText(path::Join({frameworks, "Current Framework"})), "Kestrilo Framework.framework/Versions/Current");
  // Compares the identity of the files, not their text: the path through the copied link and the
  // direct path must reach the very same file.
  EXPECT_TRUE(fs::equivalent(
      path::Join({frameworks, "Current Framework", "Helpers", "chrome_crashpad_handler"}),
      path::Join({frameworks, "Kestrilo Framework.framework", "Versions", "A", "Helpers", "chrome_crashpad_handler"})));
}

TEST_F(BootstrapTest, SecondRunOfTheSameVersionOnlyRefreshesTheStableLauncher) {
  ASSERT_TRUE(Bootstrap("1.4.2"));
  const std::string pointer = PointerBytes();
  // The sources get new content and mode 0700, while 0755 is expected of the stable copies: the
  // mode is set by the sync, not taken over from the source.
  ASSERT_TRUE(PutFile(launcher_, "#!/bin/sh\necho newer\n", 0700));
  ASSERT_TRUE(PutFile(worker_, "#!/bin/sh\necho newer worker\n", 0700));
  int copies = 0;
  auto counting = [&](const std::string& from, const std::string& to) {
    ++copies;
    return platform::copyBundleTree(from, to);
  };
  Result<std::string> stable = Bootstrap("1.4.2", counting);
  ASSERT_TRUE(stable) << stable.error().text();
  // The executable of 1.4.2 is already in its version directory, so the copy step is skipped
  // altogether.
  EXPECT_EQ(copies, 0);
  // The version equals the current one and nothing is pending, so there is no record to write, yet
  // the launcher pair is still refreshed.
  EXPECT_EQ(PointerBytes(), pointer);
  EXPECT_EQ(FileText(*stable), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(ModeOf(*stable) & 07777, 0755u);
  EXPECT_EQ(FileText(StableWorker()), "#!/bin/sh\necho newer worker\n");
  EXPECT_EQ(ModeOf(StableWorker()) & 07777, 0755u);
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.4.2"});
}

TEST_F(BootstrapTest, ANewerVersionBecomesPendingOnlyWhenNewerThanCurrentAndPending) {
  // Every field that a bootstrap should carry over has a telling value, such as the beta channel
  // and a last known good version that differs from the current one, so a dropped or reset field
  // fails the comparison. The old time lets the strict check on UpdatedAt hold.
  CurrentPointer start;
  start.CurrentVersion = "1.2.3";
  start.CurrentAppPath = "versions/1.2.3";
  start.PreviousVersion = "1.2.2";
  start.PreviousAppPath = "versions/1.2.2";
  start.Channel = "beta";
  start.UpdatedAt = Time::FromUnix(1700000000);
  start.LastKnownGoodVersion = "1.2.2";
  ASSERT_TRUE(WriteCurrentPointer(paths_.CurrentPointerPath, start).ok());
  ASSERT_TRUE(PutFile(Stable(), "launcher of 1.2.3", 0755));
  ASSERT_TRUE(PutFile(StableWorker(), "worker of 1.2.3", 0755));
  struct Step {
    std::string version;
    std::string want_pending;   // "" for an untouched pointer
    std::string want_launcher;  // whose launcher is the stable one afterwards
  };
  // The order matters, as each step starts from the pointer and launcher the previous one left.
  // The last step needs a numeric comparison: 1.10.0 is newer than 1.3.0, although it sorts before
  // it as text.
  const std::vector<Step> steps = {
      {"1.3.0", "1.3.0", "1.3.0"},  // newer than current, nothing pending yet
      {"1.2.9", "", "1.3.0"},       // not newer than the pending 1.3.0
      {"1.2.0", "", "1.3.0"},       // older than current
      {"1.3.0", "", "1.3.0"},       // not newer than itself, but still the newest recorded
      {"1.10.0", "1.10.0", "1.10.0"},
  };
  // Carries the expected pointer from step to step; only the pending version and the time may
  // change.
  CurrentPointer want = start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    const std::string before = PointerBytes();
    // The content names the version, so the stable files tell which bundle they came from.
    ASSERT_TRUE(PutFile(launcher_, "launcher of " + step.version, 0755));
    ASSERT_TRUE(PutFile(worker_, "worker of " + step.version, 0755));
    Result<std::string> stable = Bootstrap(step.version);
    ASSERT_TRUE(stable) << stable.error().text();
    // Installed whatever the pointer says; the stable launcher and its
    // worker are replaced only by the newest version the pointer records,
    // never by an older one.
    EXPECT_TRUE(fs::exists(path::Join({VersionDir(step.version), "Kestrilo.app", "Contents", "MacOS", "Kestrilo"})));
    EXPECT_EQ(FileText(*stable), "launcher of " + step.want_launcher);
    EXPECT_EQ(FileText(StableWorker()), "worker of " + step.want_launcher);
    Result<CurrentPointer> got = ReadCurrentPointer(paths_.CurrentPointerPath);
    ASSERT_TRUE(got);
    // For 1.2.9 the pointer still has 1.3.0 pending, so not a byte may change, UpdatedAt included.
    if (step.want_pending.empty()) {
      EXPECT_EQ(PointerBytes(), before);
      continue;
    }
    want.PendingVersion = step.want_pending;
    want.UpdatedAt = got->UpdatedAt;  // set to the time of the change
    EXPECT_EQ(*got, want);
    EXPECT_GT(got->UpdatedAt.UnixSeconds(), start.UpdatedAt.UnixSeconds());
  }
  // Sorted as text, hence 1.10.0 first. 1.2.3 is absent because the test only wrote a pointer to
  // it and never installed it.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.10.0", "1.2.0", "1.2.9", "1.3.0"}));
}

TEST_F(BootstrapTest, RefusedBeforeTouchingTheDisk) {
  struct Case {
    std::string version;
    std::string bundle, launcher;
    bool copier;
    std::string want;
  };
  const std::string b = bundle_, l = launcher_, missing = path::Join({dir_, "missing"});
  // Launchers without their worker: alone in a directory, and beside a
  // directory in the worker's place.
  const std::string alone = path::Join({dir_, "alone", "kestrilo-launcher"});
  const std::string beside_dir = path::Join({dir_, "beside-dir", "kestrilo-launcher"});
  ASSERT_TRUE(PutFile(alone, "launcher", 0755));
  ASSERT_TRUE(PutFile(beside_dir, "launcher", 0755));
  // Putting a file below the worker's name makes that name a directory, which must not pass for a
  // worker.
  ASSERT_TRUE(PutFile(path::Join({dir_, "beside-dir", "kestrilo-update-worker", "x"}), "not a worker"));
  // Each row spoils one argument of an otherwise good call. Passing the launcher as the bundle
  // tests a file where a directory is needed, and passing the bundle as the launcher tests the
  // reverse.
  const std::vector<Case> cases = {
      {"1.2", b, l, true, R"(invalid release version "1.2")"},
      {"01.2.3", b, l, true, R"(invalid release version "01.2.3")"},
      {"1.2.3-beta", b, l, true, R"(invalid release version "1.2.3-beta")"},
      {"1.2.3+build", b, l, true, R"(invalid release version "1.2.3+build")"},
      {"v1.2.3", b, l, true, R"(invalid release version "v1.2.3")"},
      {" 1.2.3", b, l, true, R"(invalid release version " 1.2.3")"},
      {"1.2.3\n", b, l, true, R"(invalid release version "1.2.3\n")"},
      {"../1.2.3", b, l, true, R"(invalid release version "../1.2.3")"},
      {"1.2.3/x", b, l, true, R"(invalid release version "1.2.3/x")"},
      {"", b, l, true, R"(invalid release version "")"},
      {"1.2.3", b, l, false, "bundle copier is required"},
      {"1.2.3", missing, l, true, "source app bundle is missing"},
      {"1.2.3", l, l, true, "source app bundle is missing"},
      {"1.2.3", b, missing, true, "source launcher is missing"},
      {"1.2.3", b, b, true, "source launcher is missing"},
      {"1.2.3", b, alone, true,
       "source update worker is missing: " + path::Join({dir_, "alone", "kestrilo-update-worker"})},
      {"1.2.3", b, beside_dir, true,
       "source update worker is missing: " + path::Join({dir_, "beside-dir", "kestrilo-update-worker"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.bundle + " " + c.launcher);
    Result<std::string> got = BootstrapInstalledLayout(
        c.bundle, c.launcher, c.version, paths_, c.copier ? platform::BundleCopier(platform::copyBundleTree) : nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // Checked after every case: a refusal must come before the lock is taken or any directory is
    // made.
    EXPECT_FALSE(fs::exists(path::Join({dir_, "base"})));
  }
  EXPECT_TRUE(IsReleaseVersion("0.0.0"));
  // The last number is too large for 64 bits. It is accepted because the check looks at the digits
  // without converting them.
  EXPECT_TRUE(IsReleaseVersion("10.200.3000000000000000000000"));
}

TEST_F(BootstrapTest, AFailedCopyLeavesVersionsPointerAndLauncherAsTheyWere) {
  // Gives the failing runs something to spoil. 1.1.0 is newer than 1.0.0, so a run that got
  // through would add a version, make it pending and replace the launcher pair.
  ASSERT_TRUE(Bootstrap("1.0.0"));
  const std::string pointer = PointerBytes();
  const std::string stable = FileText(Stable());
  const std::string stable_worker = FileText(StableWorker());

  const Error disk_full = Error::New("write: no space left on device");
  struct Case {
    const char* name;
    std::function<void()> spoil;  // changes the source bundle
    platform::BundleCopier copier;
    std::string want;
  };
  const std::string exe = path::Join({bundle_, "Contents", "MacOS", "Kestrilo"});
  // The cases fail at different points: the missing worker before the lock is taken, the bad link
  // and the broken copy inside the copier, and the missing executable only after a copy that
  // succeeded, when the staging directory is examined.
  const std::vector<Case> cases = {
      {"bundle without its executable", [&] { fs::remove(exe); }, platform::copyBundleTree,
       "copied app executable is missing"},
      // Refused before the copy: the version could never be applied.
      {"bundle without its update worker", [&] { fs::remove(worker_); }, platform::copyBundleTree,
       "source update worker is missing: " + worker_},
      {"bundle holding a link that leads outside",
       [&] {
         // From Contents/Resources two steps up reach the bundle itself, and the other two leave
         // it, so the link leads to etc/passwd under the scratch directory.
         ASSERT_TRUE(PutLink(path::Join({bundle_, "Contents", "Resources", "passwd"}), "../../../../etc/passwd"));
       },
       platform::copyBundleTree, R"("Contents/Resources/passwd": bundle symlink escapes app bundle)"},
      {"copy failing half way", [] {},
       [&](const std::string& from, const std::string& to) {
         // Half of the tree is there when the copy gives up.
         EXPECT_TRUE(platform::copyBundleTree(path::Join({from, "Contents", "MacOS"}), to).ok());
         // Must reach the caller unchanged, with the partial tree removed from staging.
         return disk_full;
       },
       "write: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so that the damage done by one does not reach the next.
    test::RemoveTree(bundle_);
    ASSERT_TRUE(MakeBundle(bundle_, "#!/bin/sh\necho 1.1.0\n"));
    c.spoil();
    Result<std::string> got = Bootstrap("1.1.0", c.copier);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // A staging directory left behind would show here as 1.1.0.bootstrap-staging.
    EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(PointerBytes(), pointer);
    EXPECT_EQ(FileText(Stable()), stable);
    EXPECT_EQ(FileText(StableWorker()), stable_worker);
  }
}

TEST_F(BootstrapTest, StagingLeftByAnEarlierRunIsReplaced) {
  const std::string staging = VersionDir("1.4.2") + ".bootstrap-staging";
  // The junk sits inside the staged bundle's own path, so copying over the leftovers instead of
  // removing them first would carry it into the installed version.
  ASSERT_TRUE(PutFile(path::Join({staging, "Kestrilo.app", "junk"}), "half"));
  ASSERT_TRUE(Bootstrap("1.4.2"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(path::Join({VersionDir("1.4.2"), "Kestrilo.app", "junk"})));
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.4.2"});
}

TEST_F(BootstrapTest, AVersionDirectoryWithOtherContentIsNotOverwritten) {
  // The directory exists but holds no app executable, so the version counts as not installed. The
  // bundle is copied to staging, and the final rename then fails, because rename replaces a
  // directory only when it is empty.
  ASSERT_TRUE(PutFile(path::Join({VersionDir("1.4.2"), "notes"}), "mine"));
  Result<std::string> got = Bootstrap("1.4.2");
  ASSERT_FALSE(got);
  const std::string staging = VersionDir("1.4.2") + ".bootstrap-staging";
  EXPECT_EQ(got.error().text(), "rename " + staging + " " + VersionDir("1.4.2") + ": directory not empty");
  EXPECT_EQ(FileText(path::Join({VersionDir("1.4.2"), "notes"})), "mine");
  // The complete copy stays in staging after a failed rename; the next run for this version
  // removes it before copying again.
  EXPECT_TRUE(fs::exists(path::Join({staging, "Kestrilo.app", "Contents", "MacOS", "Kestrilo"})));
  // The failure comes before the pointer step, so nothing names the version.
  EXPECT_FALSE(fs::exists(paths_.CurrentPointerPath));
}

TEST_F(BootstrapTest, CurrentMacAppFindsTheBundleFourLevelsUp) {
  const std::string base = path::Join({dir_, "base"});
  // Builds an environment in which the base directory variable is the only one set, which keeps
  // the install inside the scratch directory, and in which the running executable's path, or the
  // failure to find it, is chosen by the test.
  auto env_for = [&](Result<std::string> self) {
    return platform::LayoutEnvironment{
        .getenv = [base](const char* name) { return std::string(name) == platform::kBaseDirEnv ? base : ""; },
        .executable_path = [self] { return self; },
    };
  };
  // Directly in Contents/MacOS, three levels below the bundle.
  const std::string shallow = path::Join({bundle_, "Contents", "MacOS", "Kestrilo"});
  // Four levels up from this path is dir_/dl, which does not end in .app.
  EXPECT_EQ(BootstrapCurrentMacApp("1.0.0", env_for(shallow), platform::copyBundleTree).error().text(),
            "launcher is not inside a macOS app bundle");
  EXPECT_EQ(
      BootstrapCurrentMacApp("1.0.0", env_for(Fail(Error::New("no self"))), platform::copyBundleTree).error().text(),
      "no self");
  // Only the ending is looked at, in its exact case.
  const std::string upper = path::Join({dir_, "Kestrilo.APP"});
  fs::rename(bundle_, upper);
  EXPECT_EQ(BootstrapCurrentMacApp(
                "1.0.0", env_for(path::Join({upper, "Contents", "Resources", "launcher", "kestrilo-launcher"})),
                platform::copyBundleTree)
                .error()
                .text(),
            "launcher is not inside a macOS app bundle");
  fs::rename(upper, bundle_);
  // None of the refused calls above created anything under the base.
  EXPECT_FALSE(fs::exists(base));

  Result<std::string> stable = BootstrapCurrentMacApp("1.0.0", env_for(launcher_), platform::copyBundleTree);
  ASSERT_TRUE(stable) << stable.error().text();
  EXPECT_EQ(*stable, path::Join({base, "Launcher", "kestrilo-launcher"}));
  EXPECT_EQ(FileText(*stable), FileText(launcher_));
  EXPECT_EQ(FileText(path::Join({base, "Launcher", "kestrilo-update-worker"})), FileText(worker_));
  EXPECT_TRUE(
      fs::exists(path::Join({base, "App", "versions", "1.0.0", "Kestrilo.app", "Contents", "MacOS", "Kestrilo"})));
}

// The layout lock is held from before the staging directory is made until the
// pointer names the version: prune and the start-time clean-up wait.
TEST_F(BootstrapTest, HoldsTheLayoutLockWhileItInstallsAndNamesTheVersion) {
  const std::string lock = files::LockFileName(paths_.CurrentPointerPath);
  std::vector<std::string> seen;
  auto probing = [&](const std::string& from, const std::string& to) {
    // Must not wait: the bootstrap holds the lock until this copier returns, so a waiting call
    // would never come back.
    Result<files::LockFile> other = files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait);
    seen.push_back(other ? "free" : other.error().text());
    return platform::copyBundleTree(from, to);
  };
  ASSERT_TRUE(Bootstrap("1.4.2", probing));
  // A single entry also shows that the copier ran exactly once.
  EXPECT_EQ(seen, std::vector<std::string>{Error::FromErrno("lock", lock, EWOULDBLOCK).text()});
  // Released at the end.
  EXPECT_TRUE(files::LockFile::Acquire(lock, files::LockFile::Wait::kNoWait));
}

}  // namespace
}  // namespace kestrilo::update
