// The road of one launch with real processes: the real launcher binary starts
// a small app that speaks the protocol from a versioned layout.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/file_names.h"
#include "base/files.h"
#include "base/time.h"
#include "ipc/client.h"
#include "launcher/entry.h"
#include "platform/app_paths.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "update/pointer.h"

namespace kestrilo::launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The children of `parent` that have not exited (Linux: read from /proc).
size_t LiveChildren(pid_t parent) {
  size_t n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = files::ReadFile(std::string("/proc/") + e->d_name + "/stat").value_or("");
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    n += ppid == parent && state != 'Z';
  }
  closedir(proc);
  return n;
}

// A launcher process started in the background; killed with its apps when
// the test ends.
class LaunchRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::BesideLauncher("kestrilo-test-app");
    ASSERT_TRUE(fs::exists(app_)) << app_;
    dir_.emplace("kestrilo-road");
    base_ = dir_->path();
    paths_ = platform::AppPathsFromBase(base_);
    log_ = base_ + "/app.log";
  }
  void TearDown() override {
    launchers_.clear();
    test::KillLoggedApps(log_);
    dir_.reset();
  }

  // Installs version `v` whose executable runs the test app in `mode`.
  void Install(const std::string& v, const std::string& mode) {
    std::string dir = paths_.VersionsDir + "/" + v;
    fs::create_directories(dir);
    std::ofstream(dir + "/Kestrilo") << "#!/bin/sh\nexec '" << app_ << "' " << mode << " '" << log_ << "'\n";
    fs::permissions(dir + "/Kestrilo", fs::perms(0755));
  }
  void Point(const std::string& current, const std::string& previous) {
    update::CurrentPointer p;
    p.CurrentVersion = current;
    p.CurrentAppPath = paths_.VersionsDir + "/" + current;
    if (!previous.empty()) {
      p.PreviousVersion = previous;
      p.PreviousAppPath = paths_.VersionsDir + "/" + previous;
    }
    p.Channel = "stable";
    ASSERT_TRUE(update::UpdateCurrentPointer(paths_.CurrentPointerPath,
                                             [&](const Result<update::CurrentPointer>&)
                                                 -> Result<std::optional<update::CurrentPointer>> { return p; })
                    .ok());
  }
  update::CurrentPointer Pointer() {
    return update::ReadCurrentPointer(paths_.CurrentPointerPath).value_or(update::CurrentPointer{});
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    // Update checks go to a loopback port where nothing listens: refused at
    // once, logged as a warning, and never off this machine.
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=http://127.0.0.1:1/manifest.json");
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the launcher with standard error into `err_path`.
  test::Process& Start(const std::vector<std::string>& env, const std::string& err_path) {
    return launchers_.emplace_back(test::LauncherBin(), std::vector<std::string>{}, env, err_path);
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l.starts_with(prefix);
    return n;
  }
  // Only the refused update check may be reported.
  // No line but a failed background check (no release server here) and the
  // lines in `expected`, each of which must be there.
  ::testing::AssertionResult NoErrorLines(const std::string& path, std::vector<std::string> expected = {}) {
    std::istringstream in(files::ReadFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      auto it = std::find_if(expected.begin(), expected.end(),
                             [&](const std::string& e) { return line.find(e) != std::string::npos; });
      if (it != expected.end()) {
        expected.erase(it);
      } else if (line.find(R"("message":"background update check failed")") == std::string::npos) {
        return ::testing::AssertionFailure() << line;
      }
    }
    if (!expected.empty()) return ::testing::AssertionFailure() << "no line with " << expected.front();
    return ::testing::AssertionSuccess();
  }

  std::optional<test::TempDir> dir_;
  std::string app_, base_, log_;
  platform::AppPaths paths_;
  std::deque<test::Process> launchers_;
};

TEST_F(LaunchRoad, ReadyVersionStaysAndBecomesKnownGoodAndASecondStartActivatesIt) {
  Install("1.0.0", "ready");
  Point("1.0.0", "");
  Start(Env(), base_ + "/first.err");
  ASSERT_TRUE(test::Eventually([&] { return Count("ready ") == 1; })) << files::ReadFile(base_ + "/first.err").value_or("");
  EXPECT_EQ(Count("ready {\"ok\":true"), 1u);
  EXPECT_TRUE(test::Eventually([&] { return Count("heartbeat {\"ok\":true") == 1; }));
  ASSERT_TRUE(test::Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
  EXPECT_EQ(Count("start 1.0.0 "), 1u);

  // A second start hands "activate" over and ends: the running launcher
  // starts the executable once more, without the IPC coordinates.
  EXPECT_EQ(Start(Env(), base_ + "/second.err").Wait(seconds(20)), 0);
  EXPECT_EQ(files::ReadFile(base_ + "/second.err").value_or("?"), "");  // the hand-off says nothing
  ASSERT_TRUE(test::Eventually([&] { return Count("start  ") == 1; }));
  EXPECT_EQ(Count("start 1.0.0 "), 1u);
  EXPECT_TRUE(NoErrorLines(base_ + "/first.err"));
}

TEST_F(LaunchRoad, AVersionThatFailsIsRolledBackToTheOneThatWorked) {
  struct Case {
    const char* mode;
    const char* reason;
  };
  const Case cases[] = {
      {"never", "app-ready timeout"},
      {"exit-3", "app exited before ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    Install("1.0.0", "ready");
    Install("2.0.0", c.mode);
    Point("2.0.0", "1.0.0");
    Start(Env({"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=1000"}), base_ + "/launcher.err");
    ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
        << files::ReadFile(base_ + "/launcher.err").value_or("");
    EXPECT_EQ(Count("start 2.0.0 "), 1u);
    EXPECT_EQ(Count("start 1.0.0 "), 1u);
    ASSERT_TRUE(test::Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
    EXPECT_EQ(Pointer().CurrentVersion, "1.0.0");
    EXPECT_TRUE(NoErrorLines(base_ + "/launcher.err",
                             {std::string(R"({"context":{"from":"2.0.0","reason":")") + c.reason +
                              R"(","to":"1.0.0"},"level":"warn","message":"rolled back")"}));
  }
}

// Nothing the launcher keeps can stall it: with a FIFO at its records or
// the record's lock held by another process, a version that misses its ready
// check is still rolled back to one that runs, and what could not be
// recorded is a warning.
TEST_F(LaunchRoad, NothingTheLauncherKeepsStallsARollback) {
  // Paths of the layout each case makes afresh.
  auto state = [&](const std::string& name) { return paths_.StateDir + "/" + name; };
  std::optional<files::LockFile> held;
  struct Case {
    const char* name;
    std::function<void()> make;
    bool record_kept;
  };
  const Case cases[] = {
      {"fifo at releases.json", [&] { ASSERT_EQ(mkfifo(state("releases.json").c_str(), 0600), 0); }, true},
      {"fifo at rollout.json and at current.json.bak",
       [&] {
         ASSERT_EQ(mkfifo(state("rollout.json").c_str(), 0600), 0);
         ASSERT_EQ(mkfifo((paths_.CurrentPointerPath + ".bak").c_str(), 0600), 0);
       },
       true},
      {"record lock held by another process",
       [&] {
         Result<files::LockFile> other =
             files::LockFile::Acquire(state("releases.json.lock"), files::LockFile::Wait::kNoWait);
         ASSERT_TRUE(other) << other.error().text();
         held = std::move(*other);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Install("1.0.0", "ready");
    Install("2.0.0", "never");
    Point("2.0.0", "1.0.0");
    fs::create_directories(paths_.StateDir);
    c.make();
    Start(Env({"KESTRILO_LAUNCHER_READY_TIMEOUT_MS=1000"}), base_ + "/launcher.err");
    ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
        << files::ReadFile(base_ + "/launcher.err").value_or("");
    EXPECT_EQ(Count("start 1.0.0 "), 1u);
    ASSERT_TRUE(test::Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
    EXPECT_EQ(Pointer().CurrentVersion, "1.0.0");
    std::vector<std::string> expected = {
        R"({"context":{"from":"2.0.0","reason":"app-ready timeout","to":"1.0.0"},"level":"warn","message":"rolled back")"};
    if (!c.record_kept) {
      expected.push_back(R"({"context":{"error":"lock )" + state("releases.json.lock") +
                         R"(: still held elsewhere after 2s"},"level":"warn","message":"install record not kept")");
    }
    EXPECT_TRUE(NoErrorLines(base_ + "/launcher.err", expected));
    EXPECT_EQ(files::ReadRegularFile(state("releases.json")).has_value(), c.record_kept);
    held.reset();
  }
}

// The layout lock held by another process (a prune, a bootstrap) does not
// keep the app from starting: the start's clean-up is left for the next one.
TEST_F(LaunchRoad, AHeldLayoutLockDoesNotKeepTheAppFromStarting) {
  Install("1.0.0", "ready");
  Point("1.0.0", "");
  fs::create_directories(platform::StagingDir(paths_.AppRoot, "1.1.0"));
  Result<files::LockFile> held =
      files::LockFile::Acquire(files::LockFileName(paths_.CurrentPointerPath), files::LockFile::Wait::kNoWait);
  ASSERT_TRUE(held) << held.error().text();
  Start(Env(), base_ + "/launcher.err");
  ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
      << files::ReadFile(base_ + "/launcher.err").value_or("");
  EXPECT_TRUE(fs::exists(platform::StagingDir(paths_.AppRoot, "1.1.0")));
}

TEST_F(LaunchRoad, SimultaneousActivationsWithNoAppStartOneApp) {
  Install("1.0.0", "ready");
  Point("1.0.0", "");
  test::Process& launcher = Start(Env(), base_ + "/launcher.err");
  ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
      << files::ReadFile(base_ + "/launcher.err").value_or("");
  // The user quits the app after it came up: nothing starts it again.
  pid_t app = 0;
  for (const std::string& l : LogLines()) {
    if (l.starts_with("start 1.0.0 ")) app = static_cast<pid_t>(std::atol(l.c_str() + 12));
  }
  ASSERT_GT(app, 0);
  ASSERT_EQ(kill(app, SIGTERM), 0);
  ASSERT_TRUE(test::Eventually([&] { return LiveChildren(launcher.pid()) == 0; }));

  // Then opens it four times at once.
  std::deque<test::Process> openers;
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back(test::LauncherBin(), std::vector<std::string>{}, Env(), base_ + "/open.err");
  }
  for (test::Process& o : openers) EXPECT_EQ(o.Wait(seconds(20)), 0);
  // Each hand-off is answered once its activation has started what it
  // starts: the app with the IPC coordinates, or a second process of the app
  // without them once the app runs. Wait until each has said who it is.
  ASSERT_TRUE(test::Eventually([&] { return Count("start ") == 1 + LiveChildren(launcher.pid()); }));
  EXPECT_EQ(Count("start 1.0.0 "), 2u);
  EXPECT_EQ(Count("start  "), LiveChildren(launcher.pid()) - 1);
  ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 2; }));
  EXPECT_EQ(Count("ready {\"ok\":false"), 0u);
}

// What killed launchers and bootstraps left is gone once a launcher has
// started: staging directories of both kinds, the temporaries of the stable
// launcher and of its update worker, partial downloads. Nothing is followed through a link, and
// nothing the pointer names is touched.
TEST_F(LaunchRoad, TheStartClearsWhatKilledRunsLeft) {
  Install("1.0.0", "ready");
  Point("1.0.0", "");
  const std::string v = paths_.VersionsDir;
  const std::string downloads = platform::DownloadsDir(paths_.AppRoot);
  fs::create_directories(platform::StagingDir(paths_.AppRoot, "1.1.0") + "/lib");
  std::ofstream(platform::StagingDir(paths_.AppRoot, "1.1.0") + "/lib/x") << "x";
  fs::create_directories(platform::BootstrapStagingDir(paths_.AppRoot, "1.2.0") + "/Kestrilo.app/Contents");
  fs::create_directories(base_ + "/outside");
  std::ofstream(base_ + "/outside/keep") << "mine";
  fs::create_directory_symlink(base_ + "/outside", platform::BootstrapStagingDir(paths_.AppRoot, "1.3.0"));
  fs::create_directories(paths_.LauncherDir);
  std::ofstream(platform::StableLauncherPath(paths_) + ".tmp-a1B2c3") << std::string(4096, 'l');
  std::ofstream(platform::StableLauncherPath(paths_)) << "stable";
  std::ofstream(platform::StableUpdateWorkerPath(paths_) + ".tmp-d4E5f6") << std::string(4096, 'w');
  std::ofstream(platform::StableUpdateWorkerPath(paths_)) << "stable worker";
  fs::create_directories(downloads);
  std::ofstream(downloads + "/kestrilo-1.1.0.zip.partial") << "half";

  Start(Env(), base_ + "/launcher.err");
  ASSERT_TRUE(test::Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
      << files::ReadFile(base_ + "/launcher.err").value_or("");
  std::vector<std::string> left;
  for (const std::string& dir : {v, paths_.LauncherDir, downloads}) {
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      v + "/1.0.0", platform::StableLauncherPath(paths_), platform::StableUpdateWorkerPath(paths_),
                      paths_.LauncherDir + "/launcher.sock", paths_.LauncherDir + "/launcher.sock.lock"}));
  EXPECT_EQ(files::ReadFile(base_ + "/outside/keep").value_or(""), "mine");
}

}  // namespace
}  // namespace kestrilo::launcher
