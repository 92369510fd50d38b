// The bootstrap mode: in process with the install and the start replaceable,
// and the real launcher run from inside a bundle-shaped tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/mutex.h"
#include "base/path.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "launcher/entry_internal.h"
#include "launcher/system_fixture.h"
#include "platform/copy_file.h"
#include "platform/spawn.h"
#include "testing/bundle.h"
#include "testing/fake_clock.h"
#include "testing/ipc_peers.h"
#include "testing/log_sink.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "update/bootstrap.h"
#include "update/pointer.h"
#include "update/pointer_internal.h"

namespace kestrilo::launcher {
namespace {

using namespace platform::testing;
namespace fs = std::filesystem;
using std::chrono::seconds;

using test::CapturingSink;

using systest::RunningLauncher;

int Count(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

// Keeps two trees apart: "dl" holds the bundle being installed from, "base" the layout being
// installed into. A test passes Steps() to RunBootstrap, then calls StartedAndRan to reap the
// processes that the start step launched and to check the marks they left.
class BootstrapMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    paths_ = platform::AppPathsFromBase(tmp_.Sub("base"));
    bundle_ = tmp_.Sub("dl/Kestrilo.app");
    launcher_ = LauncherInBundle(bundle_);
    // The stable launcher this test starts only leaves a mark beside itself.
    ASSERT_TRUE(MakeBundle(bundle_, "#!/bin/sh\necho started >> \"$(dirname \"$0\")/started\"\n"));
  }
  void TearDown() override {
    // Reaps children that a test left behind, for instance after a failed assertion. They write
    // into "base", so they must have ended before the trees are removed.
    for (pid_t pid : started_) {
      int status;
      waitpid(pid, &status, 0);
    }
    test::RemoveTree(tmp_.Sub("dl"));
    test::RemoveTree(tmp_.Sub("base"));
  }

  // The install step does the real layout work on the test's paths, and the start step launches a
  // real process without waiting for it. The callbacks capture the fixture and must not outlive
  // it.
  BootstrapSteps Steps() {
    return BootstrapSteps{
        .install =
            [this](const std::string& version) {
              return update::BootstrapInstalledLayout(bundle_, launcher_, version, paths_, platform::copyBundleTree);
            },
        .paths = [this]() -> Result<platform::AppPaths> { return paths_; },
        .start = [this](const std::string& launcher) -> Error {
          Result<pid_t> pid = platform::StartProcess(launcher, {});
          if (!pid) return pid.error();
          started_.push_back(*pid);
          return {};
        },
    };
  }
  // Waits for the started stable launchers and tells whether they all ran.
  int StartedAndRan() {
    // Once the waits return, the mark file is complete. Two starts must leave "started\n" twice;
    // with none, the file must be absent or empty. The pids are then forgotten, so that TearDown
    // does not wait for them again, and the mark is removed, so that the next call counts from
    // zero.
    for (pid_t pid : started_) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int n = static_cast<int>(started_.size());
    started_.clear();
    const std::string mark = path::Join({paths_.LauncherDir, "started"});
    std::string want;
    for (int i = 0; i < n; ++i) want += "started\n";
    EXPECT_EQ(fs::exists(mark) ? FileText(mark) : "", want);
    fs::remove(path::Join({paths_.LauncherDir, "started"}));
    return n;
  }
  void WritePointer(const std::string& current, const std::string& pending = "") {
    update::CurrentPointer p;
    p.CurrentVersion = current;
    p.CurrentAppPath = "versions/" + current;
    p.Channel = "stable";
    p.PendingVersion = pending;
    ASSERT_TRUE(update::WriteCurrentPointer(paths_.CurrentPointerPath, p).ok());
  }
  // Formatted by the logger under test, so the timestamp matches as long as the fake clock is not
  // moved between logging and comparing.
  std::string Line(const std::string& level, const std::string& message, const std::string& error) {
    return logger_.FormatLine(level, message, {{"error", json::Value(error)}});
  }

  // Short: the launcher's socket is made inside it.
  test::TempDir tmp_{"kboot"};
  platform::AppPaths paths_;
  std::string bundle_, launcher_;
  std::vector<pid_t> started_;
  // The logger is built from the clock and the sink, so both must be declared before it.
  FakeClock clock_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  logging::Logger logger_{sink_, clock_};
};

TEST_F(BootstrapMode, FirstInstallStartsTheStableLauncher) {
  // A launcher is reachable here on purpose: the empty Ops below then means that no hand-over was
  // made, not that none was possible.
  RunningLauncher running(paths_);
  EXPECT_EQ(RunBootstrap("1.0.0", logger_, Steps()), 0);
  EXPECT_EQ(sink_->Text(), "");
  EXPECT_EQ(StartedAndRan(), 1);
  // Nothing was pending, so nothing was handed over.
  EXPECT_EQ(running.handler().Ops(), std::vector<std::string>{});
  Result<update::CurrentPointer> pointer = update::ReadCurrentPointer(paths_.CurrentPointerPath);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->CurrentVersion, "1.0.0");
}

TEST_F(BootstrapMode, UpgradeBesideARunningLauncherHandsOverRestartAndApply) {
  WritePointer("1.0.0");
  RunningLauncher running(paths_);
  EXPECT_EQ(RunBootstrap("1.1.0", logger_, Steps()), 0);
  EXPECT_EQ(sink_->Text(), "");
  EXPECT_EQ(StartedAndRan(), 0);
  ASSERT_TRUE(running.handler().Restarted().WaitFor(seconds(20)));
  EXPECT_EQ(running.handler().Ops(), (std::vector<std::string>{"ApplyOnRestart", "RestartAndApply"}));
  EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath)->PendingVersion, "1.1.0");
}

TEST_F(BootstrapMode, WithoutAHandOffTheStableLauncherIsStarted) {
  struct Case {
    const char* name;
    std::string current, pending;  // the pointer before; no pointer when current is empty
    enum { kNone, kRunning, kStale } launcher;
    bool layout_fails;
    std::string version;
    int want_status;
    std::function<std::string()> want_log;
    int want_started;
  };
  const std::string endpoint = endpointFor(paths_);
  // The first two rows would hand over but find no live launcher. The next three have one running
  // and must leave it alone: 1.1.0 is already current, 1.2.0 is pending and newer than 1.1.0, or
  // the layout cannot be read. The last is rejected because "1.2" has two numbers instead of
  // three, so nothing is started.
  const std::vector<Case> cases = {
      {"upgrade where no launcher has run", "1.0.0", "", Case::kNone, false, "1.1.0", 0, [] { return ""; }, 1},
      {"upgrade after a launcher has ended", "1.0.0", "", Case::kStale, false, "1.1.0", 0,
       [&] {
         // A failed hand-over is only a warning: the status stays 0 and the stable launcher is
         // started instead.
         return Line("warn", "existing launcher update handoff unavailable",
                     "dial " + endpoint + ": connection refused");
       },
       1},
      {"version already current", "1.1.0", "", Case::kRunning, false, "1.1.0", 0, [] { return ""; }, 1},
      {"a newer version already pending", "1.0.0", "1.2.0", Case::kRunning, false, "1.1.0", 0, [] { return ""; }, 1},
      {"layout unreadable after the install", "1.0.0", "", Case::kRunning, true, "1.1.0", 0, [] { return ""; }, 1},
      {"invalid version", "1.0.0", "", Case::kRunning, false, "1.2", 1,
       [&] { return Line("error", "macOS launcher bootstrap failed", R"(invalid release version "1.2")"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the pointer, session file and socket of the row before. Its launcher is already
    // closed, because the optional below lives for one pass of the loop.
    test::RemoveTree(tmp_.Sub("base"));
    if (!c.current.empty()) WritePointer(c.current, c.pending);
    // The bootstrap that made a version pending put its launcher in place; an
    // older bundle leaves it there.
    if (!c.pending.empty()) {
      ASSERT_TRUE(platform::SyncStableLauncher(launcher_, platform::StableLauncherPath(paths_)).ok());
    }
    std::optional<RunningLauncher> running;
    if (c.launcher == Case::kRunning) running.emplace(paths_);
    if (c.launcher == Case::kStale) {
      ASSERT_TRUE(ipc::WriteSessionFile(sessionPathFor(paths_), endpoint, "old", Time::Now()).ok());
      ASSERT_TRUE(files::MakeDirs(paths_.LauncherDir, 0700).ok());
      // A socket file with nobody listening makes connect fail with "connection refused", which
      // the expected warning quotes.
      ASSERT_TRUE(ipc::testing::MakeStaleSocket(endpoint));
    }
    BootstrapSteps steps = Steps();
    // The install step still uses the fixture's paths and succeeds; only the lookup through this
    // step fails.
    if (c.layout_fails) steps.paths = [] { return Result<platform::AppPaths>(Fail(Error::New("no home"))); };
    const std::string before = sink_->Text();
    EXPECT_EQ(RunBootstrap(c.version, logger_, steps), c.want_status);
    // The sink is shared by the rows, so the text is compared from the length it had before this
    // run. The warning of the second row is skipped that way in the third.
    EXPECT_EQ(sink_->Text().substr(before.size()), c.want_log());
    EXPECT_EQ(StartedAndRan(), c.want_started);
    if (running) {
      EXPECT_EQ(running->handler().Ops(), std::vector<std::string>{});
    }
  }
}

TEST_F(BootstrapMode, AStableLauncherThatCannotStartFailsTheMode) {
  // Installed as the stable launcher, but no program the system can run.
  ASSERT_TRUE(PutFile(launcher_, "not a program\n", 0755));
  // The file is executable but has no format the system knows, so the start itself fails and no
  // pid is recorded. The message names the installed copy, not the bundle's file.
  EXPECT_EQ(RunBootstrap("1.0.0", logger_, Steps()), 1);
  const std::string stable = platform::StableLauncherPath(paths_);
  EXPECT_EQ(sink_->Text(),
            Line("error", "stable macOS launcher start failed", "start " + stable + ": exec format error"));
}

// ---- the real launcher, run from inside a bundle-shaped tree

TEST_F(BootstrapMode, RealLauncherInstallsThenStartsOrHandsOver) {
  const std::string bin = test::LauncherBin();
  ASSERT_FALSE(bin.empty());
  // The system names the running executable by the path it was started
  // from, so a hard link puts the real launcher inside the bundle.
  fs::remove(launcher_);
  std::error_code ec;
  // A hard link cannot cross file systems; a copy serves when the build and the temporary
  // directory are on different ones.
  fs::create_hard_link(bin, launcher_, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(bin, launcher_));
  }
  std::vector<std::string> env = test::InheritedEnv();
  // Points the real launcher at the test's tree; the variable is inherited by the stable launcher
  // it starts.
  env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + tmp_.Sub("base"));
  RunningLauncher running(paths_);

  // First install: the started stable launcher finds the running one and
  // hands it "activate", then ends.
  test::Finished first = test::Run(launcher_, {"--bootstrap-macos", "1.0.0"}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(running.Activated().WaitFor(seconds(20)));
  EXPECT_TRUE(fs::exists(tmp_.Sub("base/App/versions/1.0.0/Kestrilo.app/Contents/MacOS/Kestrilo")));
  EXPECT_EQ(fs::file_size(platform::StableLauncherPath(paths_)), fs::file_size(bin));
  // The worker beside it came from beside the bundle's launcher.
  EXPECT_EQ(FileText(platform::StableUpdateWorkerPath(paths_)), FileText(UpdateWorkerInBundle(bundle_)));
  EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath)->CurrentVersion, "1.0.0");

  // A newer bundle: its version becomes pending and the running launcher is
  // asked to restart into it.
  test::Finished upgrade = test::Run(launcher_, {"--bootstrap-macos", "1.1.0"}, env);
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_EQ(upgrade.err, "");
  EXPECT_TRUE(running.handler().Restarted().WaitFor(seconds(20)));
  EXPECT_EQ(update::ReadCurrentPointer(paths_.CurrentPointerPath)->PendingVersion, "1.1.0");
  EXPECT_EQ(Count(running.handler().Ops(), "ApplyOnRestart"), 1);

  test::Finished invalid = test::Run(launcher_, {"--bootstrap-macos", "1.2"}, env);
  EXPECT_EQ(invalid.status, 1);
  // The match stops at the opening quote of the timestamp, which comes from the real clock. The
  // single newline checked below shows that nothing else was logged.
  EXPECT_NE(invalid.err.find(R"({"context":{"error":"invalid release version \"1.2\""},"level":"error",)"
                             R"("message":"macOS launcher bootstrap failed","ts":")"),
            std::string::npos)
      << invalid.err;
  EXPECT_EQ(std::count(invalid.err.begin(), invalid.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace kestrilo::launcher
