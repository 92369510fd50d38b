// The road of one launch with real processes: the real launcher binary starts
// a small app that speaks the protocol from a versioned layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "ipc/client.h"
#include "launcher/entry.h"
#include "platform/app_paths.h"
#include "update/pointer.h"

extern char** environ;

namespace kestrilo::launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A launcher process started in the background; killed with its apps when
// the test ends.
class LaunchRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KESTRILO_LAUNCHER_BIN");
    ASSERT_NE(bin, nullptr) << "KESTRILO_LAUNCHER_BIN is not set";
    app_ = (fs::path(bin).parent_path() / "kestrilo-test-app").string();
    ASSERT_TRUE(fs::exists(app_)) << app_;
    std::string tmpl = (fs::temp_directory_path() / "kestrilo-road-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    paths_ = platform::AppPathsFromBase(base_);
    log_ = base_ + "/app.log";
  }
  void TearDown() override {
    for (pid_t pid : launchers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The apps run in process groups of their own and outlive a killed launcher.
    for (const std::string& line : LogLines()) {
      std::istringstream in(line);
      std::string word, version;
      long pid = 0;
      if (in >> word >> version >> pid && word == "start" && pid > 0) kill(static_cast<pid_t>(-pid), SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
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
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("ASAN_") || v.starts_with("UBSAN_") || v.starts_with("TSAN_") || v.starts_with("LSAN_") ||
          v.starts_with("PATH=")) {
        env.emplace_back(v);
      }
    }
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + base_);
    // Update checks go to a loopback port where nothing listens: refused at
    // once, logged as a warning, and never off this machine.
    env.push_back("KESTRILO_LAUNCHER_MANIFEST_URL=http://127.0.0.1:1/manifest.json");
    env.push_back("KESTRILO_LAUNCHER_TEST_MODE=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the launcher with standard error into `err_path`; returns its pid.
  pid_t Start(const std::vector<std::string>& env, const std::string& err_path) {
    const char* bin = std::getenv("KESTRILO_LAUNCHER_BIN");
    EXPECT_NE(bin, nullptr);
    if (bin == nullptr) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv = {const_cast<char*>(bin), nullptr};
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, bin, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    launchers_.push_back(pid);
    return pid;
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
  ::testing::AssertionResult NoErrorLines(const std::string& path) {
    std::istringstream in(files::ReadFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("message":"background update check failed")") == std::string::npos) {
        return ::testing::AssertionFailure() << line;
      }
    }
    return ::testing::AssertionSuccess();
  }
  template <typename F>
  bool Eventually(F f, Duration within = seconds(20)) {
    const TimePoint until = DeadlineFromNow(within);
    while (!f()) {
      if (SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  std::string app_, base_, log_;
  platform::AppPaths paths_;
  std::vector<pid_t> launchers_;
};

TEST_F(LaunchRoad, ReadyVersionStaysAndBecomesKnownGoodAndASecondStartActivatesIt) {
  Install("1.0.0", "ready");
  Point("1.0.0", "");
  Start(Env(), base_ + "/first.err");
  ASSERT_TRUE(Eventually([&] { return Count("ready ") == 1; })) << files::ReadFile(base_ + "/first.err").value_or("");
  EXPECT_EQ(Count("ready {\"ok\":true"), 1u);
  EXPECT_TRUE(Eventually([&] { return Count("heartbeat {\"ok\":true") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
  EXPECT_EQ(Count("start 1.0.0 "), 1u);

  // A second start hands "activate" over and ends: the running launcher
  // starts the executable once more, without the IPC coordinates.
  const char* bin = std::getenv("KESTRILO_LAUNCHER_BIN");
  pid_t second = Start(Env(), base_ + "/second.err");
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  launchers_.pop_back();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bin;
  EXPECT_EQ(files::ReadFile(base_ + "/second.err").value_or("?"), "");  // the hand-off says nothing
  ASSERT_TRUE(Eventually([&] { return Count("start  ") == 1; }));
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
    ASSERT_TRUE(Eventually([&] { return Count("ready {\"ok\":true") == 1; }))
        << files::ReadFile(base_ + "/launcher.err").value_or("");
    EXPECT_EQ(Count("start 2.0.0 "), 1u);
    EXPECT_EQ(Count("start 1.0.0 "), 1u);
    ASSERT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
    EXPECT_EQ(Pointer().CurrentVersion, "1.0.0");
    EXPECT_TRUE(NoErrorLines(base_ + "/launcher.err"));
  }
}

}  // namespace
}  // namespace kestrilo::launcher
