// The supervisor's timing rules on a fake clock and a fake process launcher:
// retries, windows, generations, grace, settle and time-outs, without sleeping.
#include "supervisor/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "platform/app_paths.h"
#include "testing/bundle.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "update/install_record.h"
#include "update/pointer.h"

namespace kestrilo::supervisor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr auto kLong = seconds(10);

// A process that exits when the test says so, or on the signals it honours.
class FakeProcess final : public ManagedProcess {
 public:
  FakeProcess(int64_t pid, bool honours_term, bool honours_kill)
      : pid_(pid), honoursTerm_(honours_term), honoursKill_(honours_kill) {}
  Error ForceKill() override {
    record(SIGKILL);
    if (honoursKill_) Exit(Error::New("signal: killed"));
    return {};
  }
  Error Kill() override {
    record(SIGTERM);
    if (honoursTerm_) Exit(Error::New("signal: terminated"));
    return {};
  }
  int64_t PID() const override { return pid_; }
  Error Wait() override {
    MutexLock lock(mu_);
    while (!exit_) cv_.Wait(mu_);
    return *exit_;
  }
  void Exit(Error status) {
    MutexLock lock(mu_);
    if (!exit_) exit_ = std::move(status);
    cv_.NotifyAll();
  }
  std::vector<int> Signals() const {
    MutexLock lock(mu_);
    return signals_;
  }

 private:
  void record(int sig) {
    MutexLock lock(mu_);
    signals_.push_back(sig);
  }
  const int64_t pid_;
  const bool honoursTerm_, honoursKill_;
  mutable Mutex mu_;
  CondVar cv_;
  std::optional<Error> exit_ GUARDED_BY(mu_);
  std::vector<int> signals_ GUARDED_BY(mu_);
};

class FakeLauncher final : public ProcessLauncher {
 public:
  struct Started {
    std::string path;
    Environment env;
    std::shared_ptr<FakeProcess> process;
  };
  bool honoursTerm = true;  // for processes started from now on

  Result<std::shared_ptr<ManagedProcess>> Start(const Context& ctx, const std::string& path,
                                                const Environment& env) override {
    MutexLock lock(mu_);
    if (held_) {
      // Held: the caller sits between its decision to start and its launch
      // becoming current, for as long as the test wants.
      ++blocked_;
      cv_.NotifyAll();
      while (held_) cv_.Wait(mu_);
    }
    auto p = std::make_shared<FakeProcess>(1000 + static_cast<int64_t>(starts_.size()), honoursTerm, true);
    // As the real launcher: the end of the start context kills the process.
    regs_.push_back(ctx.OnCancel([p] { p->Exit(Error::New("signal: killed")); }));
    starts_.push_back({path, env, p});
    cv_.NotifyAll();
    return p;
  }
  // From now on Start waits until Release.
  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    MutexLock lock(mu_);
    held_ = false;
    cv_.NotifyAll();
  }
  // Waits (in real time) until `n` starts have been held.
  bool WaitForHeld(size_t n) {
    TimePoint until = DeadlineFromNow(kLong);
    MutexLock lock(mu_);
    while (blocked_ < n) {
      if (!cv_.WaitUntil(mu_, until)) return blocked_ >= n;
    }
    return true;
  }
  size_t Held() {
    MutexLock lock(mu_);
    return blocked_;
  }
  // Starts of the app with the IPC coordinates (not the second processes of
  // activations).
  size_t AppStarts() {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const Started& s : starts_) n += !s.env.empty();
    return n;
  }
  // Waits (in real time) until `n` processes have been started.
  bool WaitForStarts(size_t n) {
    TimePoint until = DeadlineFromNow(kLong);
    MutexLock lock(mu_);
    while (starts_.size() < n) {
      if (!cv_.WaitUntil(mu_, until)) return starts_.size() >= n;
    }
    return true;
  }
  size_t Count() {
    MutexLock lock(mu_);
    return starts_.size();
  }
  Started At(size_t i) {
    MutexLock lock(mu_);
    return starts_.at(i);
  }
  std::string VersionAt(size_t i) {
    Environment env = At(i).env;
    return env[ipc::kEnvExpectedVersion];
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Started> starts_ GUARDED_BY(mu_);
  std::vector<CancelRegistration> regs_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  size_t blocked_ GUARDED_BY(mu_) = 0;
};

class Lines final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    MutexLock lock(mu_);
    lines_.emplace_back(line);
  }
  std::string All() {
    MutexLock lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// An app root with versions 1.0.0 and 2.0.0, 2.0.0 current and 1.0.0 previous.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made afresh each time: a table of cases runs the whole setup again.
    dir_.emplace("kestrilo-supervisor");
    ASSERT_FALSE(dir_->path().empty());
    root_ = dir_->path();
    for (const char* v : {"1.0.0", "2.0.0", "3.0.0"}) {
      fs::create_directories(root_ + "/versions/" + v);
      std::ofstream(root_ + "/versions/" + v + "/Kestrilo") << "#!/bin/sh\n";
      fs::permissions(root_ + "/versions/" + v + "/Kestrilo", fs::perms(0755));
    }
    update::CurrentPointer p;
    p.CurrentVersion = "2.0.0";
    p.CurrentAppPath = root_ + "/versions/2.0.0";
    p.PreviousVersion = "1.0.0";
    p.PreviousAppPath = root_ + "/versions/1.0.0";
    p.Channel = "stable";
    WritePointer(p);
  }
  void TearDown() override {
    supervisor_.reset();
    dir_.reset();
  }

  void WritePointer(const update::CurrentPointer& p) {
    ASSERT_TRUE(
        update::UpdateCurrentPointer(
            root_ + "/current.json",
            [&](const Result<update::CurrentPointer>&) -> Result<std::optional<update::CurrentPointer>> { return p; })
            .ok());
  }
  update::CurrentPointer Pointer() { return update::ReadCurrentPointer(root_ + "/current.json").value(); }

  Supervisor& Make(Config config = {}) {
    config.AppRoot = root_;
    if (config.OS.empty()) config.OS = "linux";
    config.ProcessLauncher = launcher_;
    config.IPCEndpoint = root_ + "/launcher.sock";
    config.LauncherToken = "token";
    supervisor_ = New(logger_, std::move(config), clock_);
    return *supervisor_;
  }
  // A configuration whose update service asks `worker` for checks and
  // installs, with the manifest URL the background checks need.
  Config WithWorker(std::shared_ptr<update::Worker> worker) {
    update::Config u;
    u.ManifestURL = "http://127.0.0.1:1/m.json";
    u.Channel = "stable";
    u.Platform = "darwin-arm64";
    u.CurrentVersion = "2.0.0";
    u.AppRoot = root_;
    u.Worker = std::move(worker);
    Config config;
    config.ManifestURL = u.ManifestURL;
    config.UpdateService = update::NewService(u, clock_);
    return config;
  }
  std::shared_ptr<FakeProcess> Process(size_t i) { return launcher_->At(i).process; }
  std::string State() { return supervisor_->Status().State; }
  std::string LastError() { return supervisor_->Status().LastError; }
  // Waits (in real time) for a condition that background tasks bring about.
  template <typename F>
  bool Eventually(F f) {
    const TimePoint until = DeadlineFromNow(kLong);
    while (!f()) {
      if (SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  // Waits until the supervisor has armed `n` timers due `d` from now.
  bool Armed(Duration d, size_t n = 1) {
    return Eventually([&] {
      const TimePoint at = clock_.Now() + d;
      const std::vector<TimePoint> timers = supervisor_->Inspect().timers;
      return static_cast<size_t>(std::count(timers.begin(), timers.end(), at)) >= n;
    });
  }
  // Moves the fake clock on by `d`, stopping at each of the supervisor's
  // timers on the way, so that each fires at its own time and what it arms
  // counts from then.
  void Advance(Duration d) {
    const TimePoint end = clock_.Now() + d;
    for (;;) {
      const std::vector<TimePoint> timers = supervisor_ ? supervisor_->Inspect().timers : std::vector<TimePoint>{};
      if (timers.empty() || timers.front() > end) break;
      if (timers.front() > clock_.Now()) clock_.Advance(timers.front() - clock_.Now());
    }
    if (end > clock_.Now()) clock_.Advance(end - clock_.Now());
    if (supervisor_) (void)supervisor_->Inspect();
  }
  ipc::AppReadyEvent ReadyFor(size_t i) { return {launcher_->VersionAt(i), Process(i)->PID(), "", Time()}; }
  // The ready report of start `i`, once its launch is recorded (the process is
  // started a moment before).
  bool Ready(size_t i) {
    return Eventually([&] { return supervisor_->NotifyAppReady(ReadyFor(i)).ok(); });
  }

  std::optional<test::TempDir> dir_;
  std::string root_;
  FakeClock clock_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  logging::Logger logger_{lines_, clock_};
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::shared_ptr<Supervisor> supervisor_;
  Context ctx_ = Context::Background();
};

TEST_F(SupervisorTest, DefaultsAndAFreshStatus) {
  Config negative;
  negative.GoodGrace = Duration(-5);
  Supervisor& s = Make(negative);
  EXPECT_EQ(s.config().ReadyTimeout, seconds(20));
  EXPECT_EQ(s.config().GoodGrace, Duration(-5));
  EXPECT_EQ(s.config().RestartSettle, seconds(2));
  EXPECT_EQ(s.config().ActivationExitGrace, seconds(20));
  // The channel is the pointer's, which no environment overrides here.
  EXPECT_EQ(json::Encode(s.Status()),
            R"({"state":"idle","currentVersion":"2.0.0","channel":"stable","platform":"darwin-arm64",)"
            R"("publishedAt":"0001-01-01T00:00:00Z","lastHeartbeatAt":"0001-01-01T00:00:00Z",)"
            R"("launcherVersion":")" +
                std::string(kLauncherVersion) + R"("})");

  Config bare_config;
  bare_config.ManifestURL = "https://x/m.json";
  bare_config.Channel = "beta";
  auto bare = New(logger_, bare_config, clock_);
  EXPECT_EQ(json::Encode(bare->Status()),
            R"({"state":"idle","manifestURL":"https://x/m.json","channel":"beta","platform":"darwin-arm64",)"
            R"("publishedAt":"0001-01-01T00:00:00Z","lastHeartbeatAt":"0001-01-01T00:00:00Z",)"
            R"("launcherVersion":")" +
                std::string(kLauncherVersion) + R"("})");
  // The build's version, as the project declares it.
  EXPECT_THAT(std::string(kLauncherVersion), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST_F(SupervisorTest, LaunchPassesTheCoordinatesAndReadyMakesTheVersionKnownGood) {
  Supervisor& s = Make();
  ASSERT_EQ(s.LaunchCurrent(ctx_).value(), 1000);
  FakeLauncher::Started start = launcher_->At(0);
  EXPECT_EQ(start.path, root_ + "/versions/2.0.0/Kestrilo");
  EXPECT_EQ(start.env, (Environment{{"KESTRILO_LAUNCHER_IPC_ENDPOINT", root_ + "/launcher.sock"},
                                    {"KESTRILO_LAUNCHER_IPC_TOKEN", "token"},
                                    {"KESTRILO_LAUNCHER_EXPECTED_VERSION", "2.0.0"}}));
  EXPECT_EQ(State(), "launching");

  ASSERT_TRUE(Ready(0));
  ASSERT_TRUE(Eventually([&] { return State() == "idle"; }));
  EXPECT_EQ(s.Status().LastHeartbeatAt.Format(), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(milliseconds(1999));
  EXPECT_EQ(Pointer().LastKnownGoodVersion, "");
  Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "2.0.0"; }));
  // Past the ready report, the timeout no longer applies.
  Advance(seconds(60));
  EXPECT_TRUE(Process(0)->Signals().empty());
  EXPECT_EQ(launcher_->Count(), 1u);
}

TEST_F(SupervisorTest, ReadyAndHeartbeatRefusalsChangeNothing) {
  Supervisor& s = Make();
  EXPECT_EQ(s.NotifyAppReady({"2.0.0", 0, "", Time()}).text(), "no launched process is awaiting ready");
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  struct Case {
    ipc::AppReadyEvent event;
    const char* want;
  };
  const Case cases[] = {
      {{"2.0.0-X", 0, "", Time()}, "app-ready version mismatch"},
      {{"2.0.0", 77, "", Time()}, "app-ready pid mismatch"},
      {{"2.0.0", 1000, "/elsewhere/Kestrilo", Time()}, "app executable escapes app root"},
      {{"", 0, "", Time()}, "app-ready version mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(s.NotifyAppReady(c.event).text(), c.want);
  }
  EXPECT_EQ(s.Heartbeat({"1.0.0", 0, "", Time()}).text(), "heartbeat version mismatch");
  EXPECT_EQ(s.Heartbeat({"", 5, "", Time()}).text(), "heartbeat pid mismatch");
  EXPECT_TRUE(s.Status().LastHeartbeatAt.IsZero());
  EXPECT_EQ(State(), "launching");
  EXPECT_TRUE(s.Heartbeat({"", 0, "", Time()}).ok());  // accepted at any time
  EXPECT_EQ(s.Status().LastHeartbeatAt.Format(), "2026-01-01T00:00:00Z");

  Time at = Time::Parse("2026-05-17T08:30:00+03:00").value();
  EXPECT_TRUE(s.Heartbeat({"2.0.0", 1000, "", at}).ok());
  EXPECT_EQ(s.Status().LastHeartbeatAt.Format(), "2026-05-17T08:30:00+03:00");
}

// A fast app reports ready before the start of its process has returned to
// the supervisor: the report waits for the launch and is accepted, instead of
// leaving the app to its ready timeout.
TEST_F(SupervisorTest, AReadyReportThatOvertakesItsLaunchIsAccepted) {
  Supervisor& s = Make();
  launcher_->Hold();
  std::thread launch([&] { EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value()); });
  ASSERT_TRUE(launcher_->WaitForHeld(1));
  Signal reported;
  Error answer = Error::New("not answered");
  std::thread report([&] {
    answer = s.NotifyAppReady({"2.0.0", 1000, "", Time()});
    reported.Raise();
  });
  // The report is made while the start is held (or, on a slow machine, just
  // after it; either way it must be accepted).
  (void)reported.WaitFor(std::chrono::milliseconds(200));
  launcher_->Release();
  launch.join();
  report.join();
  EXPECT_TRUE(answer.ok()) << answer.text();
  EXPECT_TRUE(Eventually([&] { return State() == "idle"; })) << State();
}

TEST_F(SupervisorTest, ReadyTimeoutStopsTheAppBeforeTheFallbackStarts) {
  // A hung app that ignores SIGTERM: the fallback must not run beside it.
  launcher_->honoursTerm = false;
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  ASSERT_TRUE(Armed(seconds(20)));
  Advance(seconds(20));
  ASSERT_TRUE(Eventually([&] { return Process(0)->Signals() == std::vector<int>{SIGTERM}; }));
  EXPECT_EQ(launcher_->Count(), 1u);
  launcher_->honoursTerm = true;  // the fallback does
  ASSERT_TRUE(Armed(seconds(5)));
  Advance(seconds(5));  // SIGKILL after 5 s, then the fallback
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(Process(0)->Signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(launcher_->VersionAt(1), "1.0.0");
  EXPECT_EQ(Pointer().CurrentVersion, "1.0.0");
  ASSERT_TRUE(Armed(seconds(20)));  // the fallback's launch is recorded
  EXPECT_EQ(State(), "launching");
  EXPECT_EQ(LastError(), "");

  // The fallback times out too: a second rollback is refused.
  Advance(seconds(20));
  ASSERT_TRUE(Eventually([&] { return State() == "error"; }));
  EXPECT_EQ(LastError(), "app-ready timeout");
  EXPECT_EQ(launcher_->Count(), 2u);
}

TEST_F(SupervisorTest, TheKilledAppsExitDoesNotStartASecondRollback) {
  // The rollback target is the same version: only the launch's own protection
  // tells the fallback's launch from the one that timed out.
  update::CurrentPointer p = Pointer();
  p.LastKnownGoodVersion = "2.0.0";
  WritePointer(p);
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  ASSERT_TRUE(Armed(seconds(20)));
  Advance(seconds(20));
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "2.0.0");
  ASSERT_TRUE(Armed(seconds(20)));  // the fallback's ready timeout
  EXPECT_EQ(State(), "launching");
  EXPECT_EQ(LastError(), "");
  EXPECT_TRUE(Ready(1));
  ASSERT_TRUE(Eventually([&] { return State() == "idle"; }));
}

TEST_F(SupervisorTest, AnUpdateCheckDoesNotLiftALaunchsProtection) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  s.CheckNow(ctx_, {});  // no manifest URL: the check finds nothing
  EXPECT_EQ(State(), "idle");
  ASSERT_TRUE(Armed(seconds(20)));
  Advance(seconds(20));
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "1.0.0");
  EXPECT_EQ(Process(0)->Signals(), std::vector<int>{SIGTERM});
}

// The manifest of `version` as a worker's check would return it.
manifest::Manifest TestRelease(const std::string& version) {
  manifest::Manifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.Platform = "darwin-arm64";
  m.Version = version;
  m.URL = "http://127.0.0.1:1/a.zip";
  m.SHA256 = "ab";
  m.Size = 10;
  m.PackageKind = "zip";
  m.ArtifactType = "zip";
  return m;
}

// A worker that stops at each step of its work until the test lets it go on.
class SteppedWorker final : public update::Worker {
 public:
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    ++checks_;
    reach(1);
    return TestRelease("3.0.0");
  }
  Result<std::string> Install(const Context&, const update::InstallRequest&,
                              const update::InstallEvents& events) override {
    events.OnState("downloading");
    events.OnProgress(0, 10);
    reach(2);
    events.OnState("verifying");
    reach(3);
    return Fail(Error::New("nothing installed"));
  }
  // Waits until the work stands at `step`, then lets it go on.
  bool Pass(int step) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLong, [&] { return at_ == step; })) return false;
    passed_ = step;
    cv_.notify_all();
    return true;
  }
  int Checks() const { return checks_; }
  // Waits until the work stands at `step`.
  bool At(int step) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return at_ == step; });
  }

 private:
  void reach(int step) {
    std::unique_lock lock(mu_);
    at_ = std::max(at_, step);
    cv_.notify_all();
    cv_.wait(lock, [&] { return passed_ >= step; });
  }
  std::atomic<int> checks_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int at_ = 0;
  int passed_ = 0;
};

// The status shows the update's steps while they run: "checking" during a
// check, then "downloading" and "verifying" during an install, which a check
// meanwhile does not interrupt.
TEST_F(SupervisorTest, TheStatusShowsTheUpdatesStepsWhileTheyRun) {
  auto worker = std::make_shared<SteppedWorker>();
  Config config = WithWorker(worker);
  Supervisor& s = Make(config);

  std::thread check([&] { s.CheckNow(ctx_, {}); });
  ASSERT_TRUE(worker->At(1));
  EXPECT_EQ(State(), "checking");
  ASSERT_TRUE(worker->Pass(1));
  check.join();
  EXPECT_EQ(State(), "available");

  std::thread apply([&] { s.ApplyOnRestart(ctx_); });
  ASSERT_TRUE(worker->At(2));
  EXPECT_EQ(State(), "downloading");
  s.CheckNow(ctx_, {});
  EXPECT_EQ(State(), "downloading");
  ASSERT_TRUE(worker->Pass(2));
  ASSERT_TRUE(worker->At(3));
  EXPECT_EQ(State(), "verifying");
  ASSERT_TRUE(worker->Pass(3));
  apply.join();
  EXPECT_EQ(State(), "error");
  EXPECT_EQ(LastError(), "nothing installed");
}

TEST_F(SupervisorTest, ExitsBeforeReady) {
  struct Case {
    const char* name;
    std::vector<Error> exits;  // of the launches of 2.0.0, in turn
    size_t starts_of_current;
    const char* rollback_reason;
  };
  const Case cases[] = {
      {"failed exit rolls back at once", {Error::New("exit status 3")}, 1, "app exited before ready"},
      {"clean exit is retried once", {Error(), Error()}, 2, "app exited before ready after retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    Supervisor& s = Make();
    ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
    for (size_t i = 0; i < c.exits.size(); ++i) {
      ASSERT_TRUE(launcher_->WaitForStarts(i + 1));
      Process(i)->Exit(c.exits[i]);
      if (i + 1 < c.exits.size()) {
        ASSERT_TRUE(Armed(seconds(2)));
        Advance(milliseconds(1999));
        EXPECT_EQ(launcher_->Count(), i + 1);
        Advance(milliseconds(1));
      }
    }
    ASSERT_TRUE(launcher_->WaitForStarts(c.starts_of_current + 1));
    EXPECT_EQ(launcher_->VersionAt(c.starts_of_current), "1.0.0");
    ASSERT_TRUE(Eventually([&] { return LastError().empty(); }));
    EXPECT_EQ(State(), "launching");
    TearDown();
  }
}

TEST_F(SupervisorTest, ActivationWidensTheRetriesAndRelaunchesAfterAQuickExit) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  // While launching: no second copy (it could take the app's single-instance
  // lock from the launched one), no relaunch watcher, and five retries for
  // clean exits before ready.
  s.Activate(ctx_);
  EXPECT_EQ(launcher_->Count(), 1u);
  size_t n = 1;
  for (int retry = 0; retry < 5; ++retry) {
    Process(n - 1)->Exit(Error());
    ASSERT_TRUE(Armed(seconds(2)));
    Advance(seconds(2));
    ASSERT_TRUE(launcher_->WaitForStarts(++n));
    EXPECT_EQ(launcher_->VersionAt(n - 1), "2.0.0");
  }
  Process(n - 1)->Exit(Error());  // the sixth: rollback
  ASSERT_TRUE(launcher_->WaitForStarts(n + 1));
  EXPECT_EQ(launcher_->VersionAt(n), "1.0.0");

  // Ready, then two activations 1 s apart and a quick exit: one relaunch.
  ASSERT_TRUE(Ready(n));
  ASSERT_TRUE(Armed(seconds(2)));  // the known-good grace: the report has been taken
  s.Activate(ctx_);
  Advance(seconds(1));
  s.Activate(ctx_);
  ASSERT_TRUE(launcher_->WaitForStarts(n + 3));  // two second copies, without the coordinates
  EXPECT_TRUE(launcher_->At(n + 1).env.empty());
  Process(n)->Exit(Error());
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(launcher_->WaitForStarts(n + 4));
  EXPECT_EQ(launcher_->VersionAt(n + 3), "1.0.0");
  Advance(seconds(60));
  EXPECT_EQ(launcher_->Count(), n + 4);
}

TEST_F(SupervisorTest, ExitWithAppEndsRunAfterACleanExitUnlessActivated) {
  Config exit_with_app;
  exit_with_app.ExitWithApp = true;
  Supervisor& s = Make(exit_with_app);
  Error run_result = Error::New("still running");
  std::thread run([&] { run_result = s.Run(ctx_); });
  ASSERT_TRUE(launcher_->WaitForStarts(1));
  ASSERT_TRUE(Ready(0));
  ASSERT_TRUE(Armed(seconds(2)));  // the known-good grace: the report has been taken
  // An activation within the settle pause launches and cancels the shutdown.
  Process(0)->Exit(Error());
  ASSERT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the shutdown's settle
  s.Activate(ctx_);
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  Advance(seconds(2));
  ASSERT_TRUE(Ready(1));
  ASSERT_TRUE(Armed(seconds(2)));
  Process(1)->Exit(Error());
  ASSERT_TRUE(Armed(seconds(2), 2));
  Advance(seconds(2));
  run.join();
  EXPECT_TRUE(run_result.ok()) << run_result.text();
}

TEST_F(SupervisorTest, RunEndsOnAnUnreadablePointerAndReportsAPendingVersionThatCannotBeApplied) {
  {
    std::ofstream(root_ + "/current.json") << "{";
    std::ofstream(root_ + "/current.json.bak") << "{";
    Supervisor& s = Make();
    EXPECT_FALSE(s.Run(ctx_).ok());
    EXPECT_EQ(launcher_->Count(), 0u);
  }
  update::CurrentPointer p;
  p.CurrentVersion = "2.0.0";
  p.CurrentAppPath = root_ + "/versions/2.0.0";
  p.PendingVersion = "9.9.9";  // not installed
  WritePointer(p);
  Supervisor& s = Make();
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  Error run_result;
  std::thread run([&] { run_result = s.Run(run_ctx); });
  ASSERT_TRUE(launcher_->WaitForStarts(1));
  EXPECT_EQ(launcher_->VersionAt(0), "2.0.0");
  EXPECT_NE(lines_->All().find("\"message\":\"staged update could not be applied\""), std::string::npos);
  EXPECT_EQ(s.Status().State, "staged");
  EXPECT_EQ(s.Status().PendingVersion, "9.9.9");
  cancel();
  run.join();
  EXPECT_EQ(run_result.text(), "context canceled");
}

TEST_F(SupervisorTest, AnActivationDuringALaunchArmsNoRelaunchAfterItsTimeout) {
  // No version to fall back to, and an update check that changes the state
  // word while 2.0.0 still awaits its ready report.
  update::CurrentPointer p;
  p.CurrentVersion = "2.0.0";
  p.CurrentAppPath = root_ + "/versions/2.0.0";
  WritePointer(p);
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  s.CheckNow(ctx_, {});
  EXPECT_EQ(State(), "idle");
  s.Activate(ctx_);
  EXPECT_EQ(launcher_->Count(), 1u);
  ASSERT_TRUE(Armed(seconds(20)));
  Advance(seconds(20));
  ASSERT_TRUE(Eventually([&] { return State() == "error"; }));
  EXPECT_EQ(LastError(), "rollback unavailable: app-ready timeout");
  Advance(seconds(60));
  EXPECT_EQ(launcher_->AppStarts(), 1u);
}

TEST_F(SupervisorTest, OnlyAVersionStillRunningAfterTheGraceIsKnownGood) {
  struct Case {
    const char* name;
    std::function<void()> during_grace;
    const char* known_good;
  };
  const Case cases[] = {
      {"keeps running", [] {}, "2.0.0"},
      {"exits with status 3",
       [this] {
         Process(0)->Exit(Error::New("exit status 3"));
         EXPECT_TRUE(Eventually([&] { return !supervisor_->NotifyAppReady(ReadyFor(0)).ok(); }));
       },
       ""},
      {"switched away from",
       [this] {
         update::CurrentPointer p = Pointer();
         p.CurrentVersion = "3.0.0";
         p.CurrentAppPath = root_ + "/versions/3.0.0";
         WritePointer(p);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    Supervisor& s = Make();
    ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
    ASSERT_TRUE(Ready(0));
    ASSERT_TRUE(Armed(seconds(2)));
    c.during_grace();
    Advance(seconds(2));
    if (*c.known_good != '\0') {
      EXPECT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == c.known_good; }));
    } else {
      supervisor_.reset();  // joins the grace's task
      EXPECT_EQ(Pointer().LastKnownGoodVersion, "");
    }
    EXPECT_EQ(launcher_->Count(), 1u);  // an exit after ready is neither retried nor rolled back
    TearDown();
  }
}

TEST_F(SupervisorTest, ARollbackIsRenewedOnceAVersionHasProvedItself) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  // Monday: 2.0.0 fails and falls back to 1.0.0, which proves itself.
  Process(0)->Exit(Error::New("exit status 3"));
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "1.0.0");
  ASSERT_TRUE(Ready(1));
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "1.0.0"; }));
  // Wednesday: 3.0.0 is applied and fails too; it falls back again.
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  std::thread apply([&] { s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(2)));  // the settle pause after 1.0.0's exit
  Advance(seconds(2));
  apply.join();
  ASSERT_TRUE(launcher_->WaitForStarts(3));
  EXPECT_EQ(launcher_->VersionAt(2), "3.0.0");
  ASSERT_TRUE(Armed(seconds(20)));  // 3.0.0's launch is recorded
  Process(2)->Exit(Error::New("exit status 3"));
  ASSERT_TRUE(launcher_->WaitForStarts(4));
  EXPECT_EQ(launcher_->VersionAt(3), "1.0.0");
  // Within one failing sequence nothing is renewed: the fallback failing as
  // well ends in "error".
  ASSERT_TRUE(Armed(seconds(20)));
  Process(3)->Exit(Error::New("exit status 3"));
  ASSERT_TRUE(Eventually([&] { return State() == "error"; }));
  EXPECT_EQ(LastError(), "app exited before ready");
  Advance(seconds(60));
  EXPECT_EQ(launcher_->Count(), 4u);
}

TEST_F(SupervisorTest, ActivationsArmNoTimerEachAndOneRelaunchServesThemAll) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  ASSERT_TRUE(Ready(0));
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "2.0.0"; }));
  const size_t timers = s.Inspect().timers.size();
  constexpr size_t kActivations = 50;
  for (size_t i = 0; i < kActivations; ++i) s.Activate(ctx_);
  ASSERT_TRUE(launcher_->WaitForStarts(1 + kActivations));
  for (size_t i = 1; i <= kActivations; ++i) Process(i)->Exit(Error());  // the second starts end at once
  EXPECT_EQ(s.Inspect().timers.size(), timers);
  Process(0)->Exit(Error());
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(launcher_->WaitForStarts(2 + kActivations));
  // Ready, so that its own timeout cannot start a fallback: only a relaunch
  // too many could add a start now.
  ASSERT_TRUE(Ready(1 + kActivations));
  Advance(seconds(60));
  EXPECT_EQ(launcher_->AppStarts(), 2u);
}

TEST_F(SupervisorTest, AFailedUpdateCheckIsNotHiddenByTheReadyReport) {
  update::testing::LoopbackServer releases;
  std::atomic<int> status{503};
  releases.Handle(
      "/m.json", [&](update::testing::LoopbackServer::Conn& c, const update::testing::LoopbackServer::Request&) {
        if (status != 200) {
          c.Respond(status, "unavailable\n");
          return;
        }
        c.Respond(200, R"({"schemaVersion":1,"channel":"stable","platform":"darwin-arm64","version":"2.0.0",)"
                       R"("url":")" +
                           releases.URL("/a.zip") +
                           R"(","sha256":"ab","size":10,"packageKind":"zip",)"
                           R"("artifactType":"zip"})");
      });
  Config with_manifest;
  with_manifest.ManifestURL = releases.URL("/m.json");
  Supervisor& s = Make(with_manifest);
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  const ipc::Status checked = s.CheckNow(ctx_, {});
  ASSERT_EQ(checked.State, "error");
  ASSERT_FALSE(checked.LastError.empty());
  ASSERT_TRUE(Ready(0));
  ASSERT_TRUE(Armed(seconds(2)));  // the report has been taken
  EXPECT_EQ(State(), "error");
  EXPECT_EQ(LastError(), checked.LastError);

  // A check that succeeds clears it, for the next ready report too.
  status = 200;
  EXPECT_EQ(s.CheckNow(ctx_, {}).State, "idle");
  Process(0)->Exit(Error::New("exit status 1"));  // after ready: nothing happens
  ASSERT_TRUE(Eventually([&] { return !s.NotifyAppReady(ReadyFor(0)).ok(); }));
  s.Activate(ctx_);
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  ASSERT_TRUE(Ready(1));
  ASSERT_TRUE(Eventually([&] { return State() == "idle"; }));
}

TEST_F(SupervisorTest, AStagedVersionIsAppliedWhenTheAppStartsAgain) {
  struct Case {
    const char* pending;
    const char* runs;
  };
  // 9.9.9 is not installed. The log is shared by the rows: the one that warns
  // comes last.
  const Case cases[] = {{"3.0.0", "3.0.0"}, {"9.9.9", "2.0.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    Supervisor& s = Make();
    ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
    ASSERT_TRUE(Ready(0));
    ASSERT_TRUE(Armed(seconds(2)));  // the report has been taken
    update::CurrentPointer p = Pointer();
    p.PendingVersion = c.pending;  // as apply-on-restart leaves it
    WritePointer(p);
    Process(0)->Exit(Error());  // the user quits the app after ready
    ASSERT_TRUE(Eventually([&] { return !s.NotifyAppReady(ReadyFor(0)).ok(); }));
    s.Activate(ctx_);  // and opens it again
    ASSERT_TRUE(launcher_->WaitForStarts(2));
    EXPECT_EQ(launcher_->VersionAt(1), c.runs);
    EXPECT_EQ(Pointer().CurrentVersion, c.runs);
    const bool warned = lines_->All().find("staged update could not be applied") != std::string::npos;
    EXPECT_EQ(warned, std::string(c.pending) != c.runs);
    TearDown();
  }
}

// A supervisor whose current app 2.0.0 has reported ready, with 3.0.0 staged.
class ApplyTest : public SupervisorTest {
 protected:
  Supervisor& StartReadyWithStaged(Config config = {}) {
    update::CurrentPointer p = Pointer();
    p.PendingVersion = "3.0.0";
    WritePointer(p);
    const Duration grace = config.GoodGrace == Duration::zero() ? kGoodGraceDefault : config.GoodGrace;
    Supervisor& s = Make(std::move(config));
    EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
    EXPECT_TRUE(Ready(0));
    EXPECT_TRUE(Armed(grace));  // the ready report has been taken
    return s;
  }
};

TEST_F(ApplyTest, ActivationDuringTheSwitchStartsNothingAndMarksWrittenMeanwhileSurvive) {
  launcher_->honoursTerm = false;  // stopped only by SIGKILL, 5 s after SIGTERM
  Config long_grace;
  long_grace.GoodGrace = std::chrono::hours(1);
  Supervisor& s = StartReadyWithStaged(long_grace);
  ipc::Status result;
  std::thread apply([&] { result = s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Eventually([&] { return Process(0)->Signals() == std::vector<int>{SIGTERM}; }));
  ASSERT_TRUE(Armed(seconds(5)));
  Advance(seconds(5));
  ASSERT_TRUE(Armed(seconds(2)));  // the settle pause
  EXPECT_EQ(Process(0)->Signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  // In the pause: an activation, and a mark written by another task.
  s.Activate(ctx_);
  update::CurrentPointer p = Pointer();
  p.LastKnownGoodVersion = "2.0.0";
  WritePointer(p);
  Advance(seconds(2));
  apply.join();
  EXPECT_EQ(result.State, "launching") << result.LastError;
  ASSERT_EQ(launcher_->Count(), 2u);
  EXPECT_EQ(launcher_->VersionAt(1), "3.0.0");
  update::CurrentPointer after = Pointer();
  EXPECT_EQ(after.CurrentVersion, "3.0.0");
  EXPECT_EQ(after.PreviousVersion, "2.0.0");
  EXPECT_EQ(after.LastKnownGoodVersion, "2.0.0");
  EXPECT_EQ(after.PendingVersion, "");
}

TEST_F(ApplyTest, ARetryDueDuringAnApplyDoesNotStartTheOldVersion) {
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  Process(0)->Exit(Error());  // clean exit before ready: a retry in 2 s
  ASSERT_TRUE(Armed(seconds(2)));
  ipc::Status result = s.RestartAndApply(ctx_);  // no app: switches at once
  EXPECT_EQ(result.State, "launching") << result.LastError;
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "3.0.0");
  ASSERT_TRUE(Armed(seconds(20)));  // the new launch's ready timeout
  Advance(seconds(2));
  supervisor_.reset();  // joins the retry task, whatever it decided
  EXPECT_EQ(launcher_->Count(), 2u);
}

TEST_F(ApplyTest, ExitWithAppDoesNotEndTheLauncherWhenTheSwitchStopsTheApp) {
  Config exit_with_app;
  exit_with_app.ExitWithApp = true;
  Supervisor& s = StartReadyWithStaged(exit_with_app);
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::thread apply([&] { s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(2), 2));  // the settle pause after the app's exit, and the known-good grace
  Advance(seconds(2));
  apply.join();
  ASSERT_EQ(launcher_->Count(), 2u);
  EXPECT_EQ(launcher_->VersionAt(1), "3.0.0");
  Advance(seconds(10));
  // Run was never started here; the shutdown signal must still be down.
  Error run_result;
  std::thread run([&] { run_result = s.Run(run_ctx); });
  cancel();
  run.join();
  EXPECT_EQ(run_result.text(), "context canceled");
  EXPECT_EQ(launcher_->Count(), 2u);  // 3.0.0 runs: Run starts no second app
}

TEST_F(ApplyTest, RefusalsLeaveEverythingAsItWas) {
  Supervisor& s = Make();
  // Nothing staged and nothing known to be available: the refusal is the
  // answer's, and whoever asks next (the app, after an operator's refused
  // kestrilo-ctl apply) finds the state as it was.
  for (auto apply : {&Supervisor::ApplyOnRestart, &Supervisor::RestartAndApply}) {
    const ipc::Status refused = (s.*apply)(ctx_);
    EXPECT_EQ(refused.State, "error");
    EXPECT_EQ(refused.LastError, "no update is available");
    EXPECT_EQ(refused.LastErrorCode, "UPDATE_REFUSED");
    const ipc::Status after = s.Status();
    EXPECT_EQ(after.State, "idle");
    EXPECT_EQ(after.LastError, "");
    EXPECT_EQ(after.LastErrorCode, "");
  }
  // A staged version whose executable is missing.
  fs::remove(root_ + "/versions/3.0.0/Kestrilo");
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  ipc::Status st = s.RestartAndApply(ctx_);
  EXPECT_EQ(st.LastError.rfind("staged application is incomplete: app executable is missing", 0), 0u) << st.LastError;
  EXPECT_EQ(Pointer(), p);
  EXPECT_EQ(launcher_->Count(), 0u);
}

// On macOS the launcher that came with the release and the update worker
// beside it replace the stable pair before the pointer is switched; a
// release without its worker is not switched to, and the stable pair stays.
TEST_F(ApplyTest, OnMacOSTheStagedLauncherBringsItsWorkerOrIsNotSwitchedTo) {
  struct Case {
    const char* name;
    bool with_worker;
    std::string state;
    std::string stable;  // whose launcher and worker are the stable pair afterwards
    std::string current;
  };
  const std::vector<Case> cases = {
      {"with its worker", true, "launching", "3.0.0", "3.0.0"},
      // Still pending, so the status says "staged", with the reason.
      {"without its worker", false, "staged", "2.0.0", "2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor_.reset();
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    const std::string staged_worker = platform::BundledUpdateWorkerPath(root_ + "/versions/3.0.0");
    for (const char* v : {"2.0.0", "3.0.0"}) {
      const std::string bundle = platform::AppBundlePath(root_ + "/versions/" + v);
      ASSERT_TRUE(
          platform::testing::MakeBundle(bundle, std::string("launcher of ") + v, std::string("worker of ") + v));
    }
    if (!c.with_worker) fs::remove(staged_worker);
    Config mac;
    mac.OS = "darwin";
    mac.LauncherPath = root_ + "/Launcher/kestrilo-launcher";
    const std::string stable_worker = root_ + "/Launcher/kestrilo-update-worker";
    ASSERT_TRUE(platform::testing::PutFile(mac.LauncherPath, "launcher of 2.0.0", 0700));
    ASSERT_TRUE(platform::testing::PutFile(stable_worker, "worker of 2.0.0", 0700));
    update::CurrentPointer p = Pointer();
    p.PendingVersion = "3.0.0";
    WritePointer(p);
    Supervisor& s = Make(mac);

    ipc::Status st = s.RestartAndApply(ctx_);  // no app: switches at once
    EXPECT_EQ(st.State, c.state);
    EXPECT_EQ(st.LastError,
              c.with_worker ? "" : "sync staged launcher: source update worker is missing: " + staged_worker);
    EXPECT_EQ(platform::testing::FileText(mac.LauncherPath), "launcher of " + c.stable);
    EXPECT_EQ(platform::testing::FileText(stable_worker), "worker of " + c.stable);
    EXPECT_EQ(Pointer().CurrentVersion, c.current);
    if (c.with_worker) {
      EXPECT_EQ(platform::testing::ModeOf(mac.LauncherPath) & 07777, 0755u);
      EXPECT_EQ(platform::testing::ModeOf(stable_worker) & 07777, 0755u);
      ASSERT_TRUE(launcher_->WaitForStarts(1));
      EXPECT_EQ(launcher_->VersionAt(0), "3.0.0");
    } else {
      EXPECT_EQ(Pointer(), p);  // still pending, to be tried again
      EXPECT_EQ(launcher_->Count(), 0u);
    }
  }
}

// Each way the app can start, held between its decision to start and its
// launch becoming current, meets an activation: one app starts, the version
// the path chose.
TEST_F(ApplyTest, EveryStartPathMeetsAnActivationAndOneAppStarts) {
  struct Case {
    const char* path;
    // Brings the supervisor to a start held in the launcher; returns what
    // ends the row's own threads.
    std::function<std::function<void()>()> hold;
    size_t app_starts;
    const char* version;
  };
  const Case cases[] = {
      {"first start in Run",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         launcher_->Hold();
         auto [run_ctx, cancel] = WithCancel(Context::Background());
         auto run = std::make_shared<std::thread>([&s, ctx = run_ctx] { (void)s.Run(ctx); });
         return [run, stop = cancel] {
           stop();
           run->join();
         };
       },
       1, "2.0.0"},
      {"retry after a clean exit before ready",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
         Process(0)->Exit(Error());
         EXPECT_TRUE(Armed(seconds(2)));
         launcher_->Hold();
         Advance(seconds(2));
         return [] {};
       },
       2, "2.0.0"},
      {"relaunch after a quick exit that follows an activation",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
         EXPECT_TRUE(Ready(0));
         EXPECT_TRUE(Armed(seconds(2)));
         s.Activate(ctx_);
         EXPECT_TRUE(launcher_->WaitForStarts(2));
         Process(0)->Exit(Error());
         EXPECT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the relaunch's settle
         launcher_->Hold();
         Advance(seconds(2));
         return [] {};
       },
       2, "2.0.0"},
      {"activation with no app",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
         EXPECT_TRUE(Ready(0));
         EXPECT_TRUE(Armed(seconds(2)));                 // the report has been taken
         Process(0)->Exit(Error::New("exit status 1"));  // after ready: nothing follows
         EXPECT_TRUE(Eventually([&] { return !s.NotifyAppReady(ReadyFor(0)).ok(); }));
         launcher_->Hold();
         auto first = std::make_shared<std::thread>([this, &s] { s.Activate(ctx_); });
         return [first] { first->join(); };
       },
       2, "2.0.0"},
      {"rollback after a failed exit",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
         launcher_->Hold();
         Process(0)->Exit(Error::New("exit status 3"));
         return [] {};
       },
       2, "1.0.0"},
      {"rollback after the ready timeout",
       [this]() -> std::function<void()> {
         Supervisor& s = Make();
         EXPECT_TRUE(s.LaunchCurrent(ctx_).has_value());
         EXPECT_TRUE(Armed(seconds(20)));
         launcher_->Hold();
         Advance(seconds(20));
         return [] {};
       },
       2, "1.0.0"},
      {"restart-and-apply",
       [this]() -> std::function<void()> {
         Supervisor& s = StartReadyWithStaged();
         launcher_->Hold();
         auto apply = std::make_shared<std::thread>([this, &s] { s.RestartAndApply(ctx_); });
         EXPECT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the settle pause
         Advance(seconds(2));
         return [apply] { apply->join(); };
       },
       2, "3.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    std::function<void()> finish = c.hold();
    ASSERT_TRUE(launcher_->WaitForHeld(1));
    std::atomic<bool> activated{false};
    std::thread activation([&] {
      supervisor_->Activate(ctx_);
      activated = true;
    });
    // An activation that found no start claimed would start an app of its
    // own, and be held as well.
    EXPECT_TRUE(Eventually([&] { return activated.load() || launcher_->Held() >= 2; }));
    EXPECT_EQ(launcher_->Held(), 1u);
    launcher_->Release();
    activation.join();
    ASSERT_TRUE(Eventually([&] { return launcher_->AppStarts() >= c.app_starts; }));
    finish();
    supervisor_.reset();
    EXPECT_EQ(launcher_->AppStarts(), c.app_starts);
    EXPECT_EQ(launcher_->VersionAt(launcher_->Count() - 1), c.version);
    TearDown();
  }
}

TEST_F(ApplyTest, AReadyTimeoutWhileTheSwitchStopsANotYetReadyAppStartsNoRollback) {
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  launcher_->honoursTerm = false;
  Config short_ready;
  short_ready.ReadyTimeout = seconds(3);
  Supervisor& s = Make(short_ready);
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  ASSERT_TRUE(Armed(seconds(3)));
  launcher_->honoursTerm = true;  // the new version does
  ipc::Status result;
  std::thread apply([&] { result = s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(5)));  // SIGTERM sent, SIGKILL due
  Advance(seconds(3));             // the ready timeout falls meanwhile
  Advance(seconds(2));
  ASSERT_TRUE(Armed(seconds(2)));  // the settle pause
  Advance(seconds(2));
  apply.join();
  EXPECT_EQ(result.State, "launching") << result.LastError;
  EXPECT_EQ(Process(0)->Signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  ASSERT_EQ(launcher_->Count(), 2u);
  EXPECT_EQ(launcher_->VersionAt(1), "3.0.0");
  EXPECT_EQ(Pointer().CurrentVersion, "3.0.0");
  EXPECT_EQ(Pointer().PreviousVersion, "2.0.0");
}

TEST_F(ApplyTest, AnAcceptedReadyReportResetsTheRetries) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  Process(0)->Exit(Error());  // retried once
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  ASSERT_TRUE(Ready(1));
  ASSERT_TRUE(Armed(seconds(2)));
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  std::thread apply([&] { s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the settle pause
  Advance(seconds(2));
  apply.join();
  ASSERT_TRUE(launcher_->WaitForStarts(3));
  ASSERT_TRUE(Armed(seconds(20)));  // 3.0.0's launch is recorded
  // 3.0.0 exits cleanly before ready: retried, not rolled back.
  Process(2)->Exit(Error());
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(2));
  ASSERT_TRUE(launcher_->WaitForStarts(4));
  EXPECT_EQ(launcher_->VersionAt(3), "3.0.0");
}

TEST_F(ApplyTest, ARetryDueInTheSettlePauseAfterAnActivationStartsNothing) {
  Supervisor& s = Make();
  ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
  Process(0)->Exit(Error());  // a retry due in 2 s
  ASSERT_TRUE(Armed(seconds(2)));
  Advance(seconds(1));
  s.Activate(ctx_);  // the same version again, at once
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "2.0.0");
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  std::thread apply([&] { s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(2)));  // the settle pause, to 1 s after the retry falls due
  Advance(seconds(1));
  Advance(seconds(1));
  apply.join();
  ASSERT_TRUE(launcher_->WaitForStarts(3));
  supervisor_.reset();
  EXPECT_EQ(launcher_->Count(), 3u);
  EXPECT_EQ(launcher_->VersionAt(2), "3.0.0");
}

TEST_F(ApplyTest, ExitWithAppDoesNotEndTheRunWhileASwitchStarts) {
  Config exit_with_app;
  exit_with_app.ExitWithApp = true;
  update::CurrentPointer p = Pointer();
  p.PendingVersion = "3.0.0";
  WritePointer(p);
  Supervisor& s = Make(exit_with_app);
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  Error run_result;
  std::thread run([&] { run_result = s.Run(run_ctx); });
  ASSERT_TRUE(launcher_->WaitForStarts(1));
  EXPECT_EQ(launcher_->VersionAt(0), "3.0.0");  // applied at start
  p = Pointer();
  fs::create_directories(root_ + "/versions/4.0.0");
  fs::copy_file(root_ + "/versions/3.0.0/Kestrilo", root_ + "/versions/4.0.0/Kestrilo");
  p.PendingVersion = "4.0.0";
  WritePointer(p);
  ASSERT_TRUE(Ready(0));
  ASSERT_TRUE(Armed(seconds(2)));
  Process(0)->Exit(Error());  // the shutdown is due in 2 s
  ASSERT_TRUE(Armed(seconds(2), 2));
  launcher_->Hold();
  std::thread apply([&] { s.RestartAndApply(ctx_); });  // no app: it switches and starts at once
  ASSERT_TRUE(launcher_->WaitForHeld(1));
  Advance(seconds(2));
  launcher_->Release();
  apply.join();
  ASSERT_TRUE(launcher_->WaitForStarts(2));
  EXPECT_EQ(launcher_->VersionAt(1), "4.0.0");
  cancel();
  run.join();
  EXPECT_EQ(run_result.text(), "context canceled");
}

TEST_F(ApplyTest, TheSwitchRefusesWhenThePendingVersionIsClearedDuringItsPause) {
  Supervisor& s = StartReadyWithStaged();
  ipc::Status result;
  std::thread apply([&] { result = s.RestartAndApply(ctx_); });
  ASSERT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the settle pause
  update::CurrentPointer p = Pointer();
  p.PendingVersion.clear();
  WritePointer(p);
  Advance(seconds(2));
  apply.join();
  EXPECT_EQ(result.State, "error");
  EXPECT_EQ(result.LastError, "no staged update");
  EXPECT_EQ(Pointer().CurrentVersion, "2.0.0");
  EXPECT_EQ(launcher_->Count(), 1u);
}

// The windows that one owner of the supervisor's state closes, each a
// sequence of events on the fake clock and the fake launcher.
TEST_F(ApplyTest, SequencesThatOnceLeftTwoAppsOrNone) {
  auto make_version = [this](const std::string& v) {
    fs::create_directories(root_ + "/versions/" + v);
    fs::copy_file(root_ + "/versions/3.0.0/Kestrilo", root_ + "/versions/" + v + "/Kestrilo",
                  fs::copy_options::overwrite_existing);
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"an activation while the launch awaits its ready report starts no second copy",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         for (int i = 0; i < 3; ++i) s.Activate(ctx_);
         EXPECT_EQ(launcher_->Count(), 1u);
         ASSERT_TRUE(Ready(0));
         s.Activate(ctx_);  // ready: the second copy is started as before
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         EXPECT_TRUE(launcher_->At(1).env.empty());
       }},
      {"a copy an activation started that still runs is stopped before the app starts again",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         ASSERT_TRUE(Ready(0));
         s.Activate(ctx_);
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         // The app ends just after the activation; its second copy, which
         // has taken the app's lock, runs on.
         Process(0)->Exit(Error());
         ASSERT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the relaunch's settle
         Advance(seconds(2));
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_EQ(Process(1)->Signals(), std::vector<int>{SIGTERM});
         EXPECT_EQ(launcher_->AppStarts(), 2u);
       }},
      {"a second copy still starting when the app starts again is waited for and stopped first",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         ASSERT_TRUE(Ready(0));
         launcher_->Hold();
         std::thread activation([&] { s.Activate(ctx_); });
         ASSERT_TRUE(launcher_->WaitForHeld(1));  // the second copy's start is under way
         Process(0)->Exit(Error());
         ASSERT_TRUE(Armed(seconds(2), 2));  // the known-good grace and the relaunch's settle
         Advance(seconds(2));
         EXPECT_EQ(s.Inspect().phase, "launching");
         EXPECT_EQ(launcher_->Held(), 1u);  // the relaunch waits
         launcher_->Release();
         activation.join();
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_TRUE(launcher_->At(1).env.empty());
         EXPECT_EQ(Process(1)->Signals(), std::vector<int>{SIGTERM});
         EXPECT_EQ(launcher_->VersionAt(2), "2.0.0");
         EXPECT_EQ(launcher_->AppStarts(), 2u);
       }},
      {"an activation while a timed-out app is stopped with no rollback left brings the app back",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         launcher_->honoursTerm = false;  // the fallback hangs
         Process(0)->Exit(Error::New("exit status 3"));
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         ASSERT_TRUE(Armed(seconds(20)));
         Advance(seconds(20));  // no second rollback: stopped, nothing to follow
         ASSERT_TRUE(Eventually([&] { return Process(1)->Signals() == std::vector<int>{SIGTERM}; }));
         EXPECT_EQ(LastError(), "app-ready timeout");
         s.Activate(ctx_);
         EXPECT_EQ(launcher_->Count(), 2u);
         launcher_->honoursTerm = true;
         Advance(seconds(5));  // SIGKILL; the exit, then the settle pause
         ASSERT_TRUE(Armed(seconds(2)));
         Advance(seconds(2));
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_EQ(launcher_->VersionAt(2), "1.0.0");
       }},
      {"an update applied just after a fallback's ready report still has its rollback",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         Process(0)->Exit(Error::New("exit status 3"));
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         ASSERT_TRUE(Ready(1));  // 1.0.0 came up; the known-good grace has not passed
         update::CurrentPointer p = Pointer();
         p.PendingVersion = "3.0.0";
         WritePointer(p);
         ipc::Status result;
         std::thread apply([&] { result = s.RestartAndApply(ctx_); });
         ASSERT_TRUE(Armed(seconds(2), 2));  // the grace and the settle pause
         Advance(seconds(2));
         apply.join();
         ASSERT_EQ(launcher_->VersionAt(2), "3.0.0");
         ASSERT_TRUE(Armed(seconds(20)));
         Advance(seconds(20));  // 3.0.0 never reports ready
         ASSERT_TRUE(launcher_->WaitForStarts(4));
         EXPECT_EQ(launcher_->VersionAt(3), "1.0.0");
         EXPECT_EQ(Pointer().CurrentVersion, "1.0.0");
         EXPECT_EQ(State(), "launching");
       }},
      {"a newer version recorded pending during the switch's pause is the one switched to",
       [&] {
         Supervisor& s = StartReadyWithStaged();
         make_version("4.0.0");
         ipc::Status result;
         std::thread apply([&] { result = s.RestartAndApply(ctx_); });
         ASSERT_TRUE(Armed(seconds(2), 2));  // the grace and the settle pause
         update::CurrentPointer p = Pointer();
         p.PendingVersion = "4.0.0";
         WritePointer(p);
         Advance(seconds(2));
         apply.join();
         EXPECT_EQ(result.State, "launching") << result.LastError;
         ASSERT_EQ(launcher_->Count(), 2u);
         EXPECT_EQ(launcher_->VersionAt(1), "4.0.0");
         EXPECT_EQ(Pointer().CurrentVersion, "4.0.0");
         EXPECT_EQ(Pointer().PreviousVersion, "2.0.0");
       }},
      {"a ready report during the timeout's stop is refused",
       [&] {
         launcher_->honoursTerm = false;
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         ASSERT_TRUE(Armed(seconds(20)));
         Advance(seconds(20));
         ASSERT_TRUE(Eventually([&] { return Process(0)->Signals() == std::vector<int>{SIGTERM}; }));
         EXPECT_EQ(s.NotifyAppReady(ReadyFor(0)).text(), "no launched process is awaiting ready");
         launcher_->honoursTerm = true;
         Advance(seconds(5));
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         EXPECT_EQ(launcher_->VersionAt(1), "1.0.0");
       }},
      {"a retry due while an activation's app runs starts nothing",
       [&] {
         Supervisor& s = Make();
         ASSERT_TRUE(s.LaunchCurrent(ctx_).has_value());
         Process(0)->Exit(Error());  // clean, before ready: a retry in 2 s
         ASSERT_TRUE(Armed(seconds(2)));
         s.Activate(ctx_);  // no app: it starts one at once
         ASSERT_TRUE(launcher_->WaitForStarts(2));
         Advance(seconds(2));
         EXPECT_EQ(s.Inspect().phase, "launching");
         ASSERT_TRUE(Ready(1));
         Advance(seconds(60));
         EXPECT_EQ(launcher_->Count(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    c.run();
    supervisor_.reset();
    TearDown();
  }
}

// A check that runs is shared by every request that comes meanwhile: one
// fetch, each request answered with its outcome.
TEST_F(SupervisorTest, ChecksAskedForDuringACheckShareIt) {
  auto worker = std::make_shared<SteppedWorker>();
  Config config = WithWorker(worker);
  Supervisor& s = Make(config);
  constexpr size_t kRequests = 70;
  std::vector<std::thread> requests;
  std::atomic<size_t> available{0};
  for (size_t i = 0; i < kRequests; ++i) {
    requests.emplace_back([&] { available += s.CheckNow(ctx_, {}).State == "available"; });
  }
  ASSERT_TRUE(worker->At(1));
  ASSERT_TRUE(Eventually([&] { return s.Inspect().checkWaiters == kRequests; }));
  // A ready report or a heartbeat is not held up by them.
  EXPECT_TRUE(s.Heartbeat({"", 0, "", Time()}).ok());
  ASSERT_TRUE(worker->Pass(1));
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(available.load(), kRequests);
  EXPECT_EQ(worker->Checks(), 1);
}

// A worker whose checks find `release`, and whose install reports the
// progress the test gives it (Report) until the test ends it (Finish):
// installed when `installs` is set, else failed.
class ReleaseWorker final : public update::Worker {
 public:
  explicit ReleaseWorker(manifest::Manifest release) : release_(std::move(release)) {}
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    std::unique_lock lock(mu_);
    ++checks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdChecks_; });
    return release_;
  }
  // Checks wait for ReleaseChecks.
  void HoldChecks() {
    std::unique_lock lock(mu_);
    holdChecks_ = true;
  }
  void ReleaseChecks() {
    std::unique_lock lock(mu_);
    holdChecks_ = false;
    cv_.notify_all();
  }
  // Waits until `n` checks have begun.
  bool ChecksBegun(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return checks_ >= n; });
  }
  int Checks() {
    std::unique_lock lock(mu_);
    return checks_;
  }
  Result<std::string> Install(const Context&, const update::InstallRequest& request,
                              const update::InstallEvents& events) override {
    std::unique_lock lock(mu_);
    ++installs_;
    events.OnState("downloading");
    events_ = &events;
    cv_.notify_all();
    if (!manual_) finished_ = true;
    cv_.wait(lock, [&] { return finished_; });
    events_ = nullptr;
    if (!succeeds_) return Fail(Error::New("nothing installed"));
    return platform::VersionDir(request.UpdateRoot, request.Release.Version);
  }
  // Installs wait for Finish; else they end at once.
  void Hold() { manual_ = true; }
  void SetSucceeds(bool succeeds) { succeeds_ = succeeds; }
  // Waits until an install runs, then reports (bytes, total) from it.
  bool Report(int64_t bytes, int64_t total) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLong, [&] { return events_ != nullptr; })) return false;
    events_->OnProgress(bytes, total);
    return true;
  }
  void Finish() {
    std::unique_lock lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  int Installs() {
    std::unique_lock lock(mu_);
    return installs_;
  }

 private:
  const manifest::Manifest release_;
  std::mutex mu_;
  std::condition_variable cv_;
  const update::InstallEvents* events_ = nullptr;
  bool manual_ = false;
  bool finished_ = false;
  bool succeeds_ = true;
  bool holdChecks_ = false;
  int installs_ = 0;
  int checks_ = 0;
};

// A configuration whose update service asks `worker`, with this install's
// bucket at 90.
Config InBucket90(Config config, const std::shared_ptr<update::Worker>& worker, const std::string& root,
                  const Clock& clock) {
  const std::string state_dir = root + "/State";
  EXPECT_FALSE(files::MakeDirs(state_dir, 0700));
  EXPECT_FALSE(files::WriteFileAtomic(update::RolloutBucketPath(state_dir), R"({"bucket":90})"));
  update::Config u = config.UpdateService->config();
  u.StateDir = state_dir;
  u.Worker = worker;
  config.UpdateService = update::NewService(u, clock);
  return config;
}

// This install's bucket is 90 and the release goes to 10%: a check the app
// makes on its own waits for its turn, as a scheduled one does; one that a
// person asked for is offered it.
TEST_F(SupervisorTest, OnlyAUserInitiatedCheckBypassesTheRollout) {
  manifest::Manifest release = TestRelease("3.0.0");
  release.RolloutPercent = 10;
  auto worker = std::make_shared<ReleaseWorker>(release);
  Supervisor& s = Make(InBucket90(WithWorker(worker), worker, root_, clock_));

  ipc::Status st = s.CheckNow(ctx_, {});
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.LatestVersion, "");
  EXPECT_EQ(st.RolloutPercent, 10);
  st = s.CheckNow(ctx_, {.UserInitiated = true});
  EXPECT_EQ(st.State, "available");
  EXPECT_EQ(st.LatestVersion, "3.0.0");
  // The next automatic check holds it back again.
  EXPECT_EQ(s.CheckNow(ctx_, {}).State, "idle");

  // A person's check that comes while one that keeps the rollout runs does
  // not take that one's outcome: its own check follows.
  worker->HoldChecks();
  const int before = worker->Checks();
  std::thread automatic([&] { s.CheckNow(ctx_, {}); });
  ASSERT_TRUE(worker->ChecksBegun(before + 1));
  std::string user_state;
  std::thread user([&] { user_state = s.CheckNow(ctx_, {.UserInitiated = true}).State; });
  ASSERT_TRUE(Eventually([&] { return s.Inspect().userCheckWaiters == 1; }));
  worker->ReleaseChecks();
  automatic.join();
  user.join();
  EXPECT_EQ(user_state, "available");
  EXPECT_EQ(worker->Checks(), before + 2);
}

// The status carries the download's rate over the last seconds and the time
// it has left, measured on the launcher's clock from when it began; unknown
// (absent) before its own first counts, when it begins again, and once it
// has ended.
TEST_F(SupervisorTest, TheDownloadsRateAndTimeLeftAreMeasuredOnTheLaunchersClock) {
  auto worker = std::make_shared<ReleaseWorker>(TestRelease("3.0.0"));
  worker->Hold();
  worker->SetSucceeds(false);
  Supervisor& s = Make(WithWorker(worker));
  ASSERT_EQ(s.CheckNow(ctx_, {}).State, "available");
  std::thread apply([&] { s.ApplyOnRestart(ctx_); });
  ASSERT_TRUE(Eventually([&] { return State() == "downloading" && worker->Installs() == 1; }));

  struct Step {
    Duration after;  // on the fake clock, since the step before
    int64_t bytes, total;
    int64_t rate, left;
  };
  const Step steps[] = {
      {seconds(0), 0, 0, 0, 0},          // the counts before its own
      {seconds(1), 250, 1000, 250, 3},   // the first counts: from its beginning
      {seconds(1), 750, 1000, 375, 1},   // 750 B in 2 s
      {seconds(10), 750, 1000, 45, 6},   // a stall: 500 B since the sample 11 s ago
      {seconds(1), 100, 2000, 0, 0},     // begun again (a delta that fell back): unknown
      {seconds(2), 1100, 2000, 500, 2},  // 1000 B in 2 s
      {seconds(2), 2000, 2000, 475, 0},  // all of it: no time left
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.bytes) + "/" + std::to_string(step.total));
    clock_.Advance(step.after);
    if (step.total != 0) {
      ASSERT_TRUE(worker->Report(step.bytes, step.total));
    }
    const ipc::Status st = s.Status();
    EXPECT_EQ(st.State, "downloading");
    EXPECT_EQ(st.DownloadBytesPerSecond, step.rate);
    EXPECT_EQ(st.DownloadSecondsLeft, step.left);
  }
  worker->Finish();
  apply.join();
  const ipc::Status ended = s.Status();
  EXPECT_EQ(ended.State, "error");
  EXPECT_EQ(ended.DownloadBytes, 2000);
  EXPECT_EQ(ended.DownloadBytesPerSecond, 0);
  EXPECT_EQ(ended.DownloadSecondsLeft, 0);
}

// With 3.0.0 staged, a check that finds 4.0.0 says so (latest 4.0.0, pending
// 3.0.0), and an apply brings 4.0.0 in its place; when the release found is
// the staged one, an apply downloads nothing.
TEST_F(SupervisorTest, AReleaseNewerThanTheStagedOneIsBroughtInItsPlace) {
  for (const char* found : {"3.0.0", "4.0.0"}) {
    SCOPED_TRACE(found);
    SetUp();
    update::CurrentPointer p = Pointer();
    p.PendingVersion = "3.0.0";
    WritePointer(p);
    auto worker = std::make_shared<ReleaseWorker>(TestRelease(found));
    Supervisor& s = Make(WithWorker(worker));
    const bool newer = std::string(found) == "4.0.0";
    ipc::Status st = s.CheckNow(ctx_, {});
    EXPECT_EQ(st.State, "staged");
    EXPECT_EQ(st.PendingVersion, "3.0.0");
    EXPECT_EQ(st.LatestVersion, found);
    st = s.ApplyOnRestart(ctx_);
    EXPECT_EQ(st.State, "staged") << st.LastError;
    EXPECT_EQ(st.PendingVersion, found);
    EXPECT_EQ(Pointer().PendingVersion, found);
    EXPECT_EQ(worker->Installs(), newer ? 1 : 0);
    supervisor_.reset();
  }
}

// A worker whose checks find the version that runs, counted.
class CountingWorker final : public update::Worker {
 public:
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest&) override {
    ++checks_;
    if (offline_) return Fail(Error::New("could not connect to the server"));
    return TestRelease("2.0.0");
  }
  Result<std::string> Install(const Context&, const update::InstallRequest&, const update::InstallEvents&) override {
    return Fail(Error::New("nothing installed"));
  }
  int Checks() const { return checks_; }
  void SetOffline(bool offline) { offline_ = offline; }

 private:
  std::atomic<int> checks_{0};
  std::atomic<bool> offline_{false};
};

// A worker whose checks answer with the release the test publishes for the
// channel asked, and keep what they were asked.
class ChannelWorker final : public update::Worker {
 public:
  Result<manifest::Manifest> Check(const Context&, const update::CheckRequest& request) override {
    std::lock_guard lock(mu_);
    asked_.push_back(request.ManifestURL + " " + request.Channel);
    manifest::Manifest m = releases_.count(request.Channel) ? releases_[request.Channel] : TestRelease("2.0.0");
    m.Channel = request.Channel;
    return m;
  }
  Result<std::string> Install(const Context&, const update::InstallRequest&, const update::InstallEvents&) override {
    return Fail(Error::New("nothing installed"));
  }
  void Publish(const std::string& channel, manifest::Manifest release) {
    std::lock_guard lock(mu_);
    releases_[channel] = std::move(release);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, manifest::Manifest> releases_;
  std::vector<std::string> asked_;
};

// The app's channel is kept in the pointer and followed from the next check,
// by this launcher and by the next one; a bad name changes nothing, and a
// channel that the environment sets wins.
TEST_F(SupervisorTest, SetChannelIsKeptInThePointerAndFollowedFromTheNextCheck) {
  const std::string url = "http://127.0.0.1:1/{channel}/m.json";
  auto worker = std::make_shared<ChannelWorker>();
  manifest::Manifest stable = TestRelease("3.0.0");
  stable.ReleaseNotes = "Faster start.\n";
  stable.ReleaseNotesURL = "https://r.example/notes/3.0.0";
  worker->Publish("stable", stable);
  worker->Publish("beta", TestRelease("3.1.0"));
  auto config_for = [&](std::string channel, bool from_environment) {
    update::Config u;
    u.ManifestURL = url;
    u.Channel = channel;
    u.CurrentVersion = "2.0.0";
    u.AppRoot = root_;
    u.Worker = worker;
    Config config;
    config.ManifestURL = url;
    config.Channel = channel;
    config.ChannelFromEnvironment = from_environment;
    config.UpdateService = update::NewService(u, clock_);
    return config;
  };
  Supervisor& s = Make(config_for("stable", false));
  ipc::Status status = s.CheckNow(ctx_, {});
  EXPECT_EQ(status.LatestVersion, "3.0.0");
  EXPECT_EQ(status.ReleaseNotes, "Faster start.\n");
  EXPECT_EQ(status.ReleaseNotesURL, "https://r.example/notes/3.0.0");
  EXPECT_EQ(status.ManifestURL, "http://127.0.0.1:1/stable/m.json");

  ASSERT_FALSE(s.SetChannel("beta"));
  EXPECT_EQ(Pointer().Channel, "beta");
  EXPECT_EQ(Pointer().CurrentVersion, "2.0.0");
  status = s.Status();
  EXPECT_EQ(status.Channel, "beta");
  EXPECT_EQ(status.ManifestURL, "http://127.0.0.1:1/beta/m.json");
  EXPECT_EQ(worker->Asked().size(), 1u) << "no check of its own";
  status = s.CheckNow(ctx_, {});
  EXPECT_EQ(status.LatestVersion, "3.1.0");
  EXPECT_EQ(status.ReleaseNotes, "");
  EXPECT_EQ(worker->Asked().back(), "http://127.0.0.1:1/beta/m.json beta");

  const std::string unsafe = "is not a single safe name: use letters, digits, \".\", \"_\", \"-\" and \"+\"";
  for (const std::string& bad : std::vector<std::string>{"", "be/ta", "..", "beta ", std::string(101, 'b')}) {
    SCOPED_TRACE(bad);
    Error err = s.SetChannel(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "channel " + QuoteShort(bad) + " " + unsafe);
    EXPECT_EQ(err.code(), ErrorCode::kRefused);
    EXPECT_EQ(Pointer().Channel, "beta");
  }
  ASSERT_FALSE(s.SetChannel("beta"));  // the same channel again writes nothing
  EXPECT_EQ(s.Status().Channel, "beta");

  // The next launcher follows the pointer's channel from its first check.
  supervisor_.reset();
  Supervisor& next = Make(config_for("stable", false));
  EXPECT_EQ(next.Status().Channel, "beta");
  EXPECT_EQ(next.CheckNow(ctx_, {}).LatestVersion, "3.1.0");
  EXPECT_EQ(worker->Asked().back(), "http://127.0.0.1:1/beta/m.json beta");

  // KESTRILO_UPDATE_CHANNEL wins over the pointer and refuses the app.
  supervisor_.reset();
  Supervisor& fixed = Make(config_for("nightly", true));
  EXPECT_EQ(fixed.Status().Channel, "nightly");
  Error err = fixed.SetChannel("stable");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "the update channel is set to \"nightly\" by KESTRILO_UPDATE_CHANNEL, which the app cannot change");
  EXPECT_EQ(err.code(), ErrorCode::kRefused);
  EXPECT_EQ(Pointer().Channel, "beta");
  fixed.CheckNow(ctx_, {});
  EXPECT_EQ(worker->Asked().back(), "http://127.0.0.1:1/nightly/m.json nightly");
}

// A halted release is offered on no check, one a person asks for and a
// required one neither, and the
// status tells the halt apart from a release without a rollout.
TEST_F(SupervisorTest, AHaltedReleaseIsOfferedToNobodyAndTheStatusSaysSo) {
  auto worker = std::make_shared<ChannelWorker>();
  Supervisor& s = Make(WithWorker(worker));
  struct Case {
    const char* name;
    std::optional<int64_t> percent;
    std::string minimum;
    std::string latest;
    bool halted;
    bool required;
  };
  const Case cases[] = {
      {"no rollout", std::nullopt, "", "3.0.0", false, false},
      {"halted", 0, "", "", true, false},
      {"halted, required", 0, "2.5.0", "", true, true},
      {"lifted", 100, "", "3.0.0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest release = TestRelease("3.0.0");
    release.RolloutPercent = c.percent;
    release.MinimumVersion = c.minimum;
    release.ReleaseNotes = "notes";
    worker->Publish("stable", release);
    const ipc::Status status = s.CheckNow(ctx_, {.UserInitiated = true});
    EXPECT_EQ(status.LatestVersion, c.latest);
    EXPECT_EQ(status.ReleaseNotes, c.latest.empty() ? "" : "notes");
    EXPECT_EQ(status.RolloutHalted, c.halted);
    EXPECT_EQ(status.UpdateRequired, c.required);
    EXPECT_EQ(status.State, c.latest.empty() ? "idle" : "available");
    const std::string line = json::Encode(status);
    EXPECT_EQ(line.find("\"rolloutHalted\":true") != std::string::npos, c.halted) << line;
    EXPECT_EQ(line.find("\"rolloutPercent\"") != std::string::npos, c.percent.value_or(0) > 0) << line;
  }
}

// The schedule keeps to the clock users live by: a wall clock set back moves
// no check, and a laptop that slept through the 4-hour tick checks when it
// wakes, not 4 hours awake later.
TEST_F(SupervisorTest, ScheduledChecksCountSleepAndIgnoreTheWallClock) {
  auto worker = std::make_shared<CountingWorker>();
  Supervisor& s = Make(WithWorker(worker));
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = run_ctx] { (void)s.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return worker->Checks() == 1; }));  // the check at the start
  clock_.SetWall(clock_.WallNow() + std::chrono::hours(-24));
  Advance(std::chrono::hours(1));
  EXPECT_EQ(worker->Checks(), 1);
  clock_.Suspend(std::chrono::hours(5));
  Advance(kWakeCheckInterval);
  ASSERT_TRUE(Eventually([&] { return worker->Checks() == 2; }));
  // The next tick is 4 hours after that check, made within a minute of waking.
  Advance(std::chrono::hours(4) - std::chrono::minutes(2));
  EXPECT_EQ(worker->Checks(), 2);
  Advance(std::chrono::minutes(2));
  ASSERT_TRUE(Eventually([&] { return worker->Checks() == 3; }));
  cancel();
  run.join();
}

// A machine started offline checks again 5 minutes later, then after 10 and
// 20, and once a check succeeds the regular 4-hour pass takes over again.
TEST_F(SupervisorTest, AFailedCheckIsRetriedSoonerWithABackoff) {
  auto worker = std::make_shared<CountingWorker>();
  worker->SetOffline(true);
  Config config = WithWorker(worker);
  std::shared_ptr<update::Service> service = config.UpdateService;
  Supervisor& s = Make(config);
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = run_ctx] { (void)s.Run(ctx); });
  ASSERT_TRUE(launcher_->WaitForStarts(1));
  ASSERT_TRUE(Ready(0));
  int checks = 1;
  for (Duration retry : {std::chrono::minutes(5), std::chrono::minutes(10), std::chrono::minutes(20)}) {
    SCOPED_TRACE(checks);
    // The check has ended and its outcome reached the supervisor.
    ASSERT_TRUE(Eventually(
        [&] { return service->NextCheck() == clock_.ContinuousNow() + retry && s.Inspect().checkWaiters == 0; }));
    EXPECT_EQ(worker->Checks(), checks);
    EXPECT_EQ(State(), "error");
    if (checks == 3) worker->SetOffline(false);
    Advance(retry - std::chrono::seconds(1));
    EXPECT_EQ(worker->Checks(), checks);
    Advance(std::chrono::seconds(1));
    ++checks;
  }
  ASSERT_TRUE(Eventually([&] { return worker->Checks() == 4 && State() == "idle"; }));
  // No retry is armed after the success: the tick, 4 hours after the start,
  // finds the next check not yet due.
  Advance(std::chrono::hours(4) - std::chrono::minutes(35) - std::chrono::seconds(1));
  EXPECT_EQ(worker->Checks(), 4);
  cancel();
  run.join();
}

// Probation: a version switched in by an update proves itself by running,
// not only by reporting ready.
TEST_F(ApplyTest, AVersionOnProbation) {
  struct Case {
    const char* name;
    std::function<void(Supervisor&)> run;
  };
  // 3.0.0 switched in and ready, 2 s past its ready report (so the 2 s mark
  // has made it last known good).
  auto switched_and_ready = [this](Supervisor& s) {
    std::thread apply([&] { s.RestartAndApply(ctx_); });
    EXPECT_TRUE(Armed(seconds(2), 2));  // the grace of 2.0.0 and the settle pause
    Advance(seconds(2));
    apply.join();
    EXPECT_TRUE(launcher_->WaitForStarts(2));
    EXPECT_EQ(launcher_->VersionAt(1), "3.0.0");
    EXPECT_TRUE(Ready(1));
    EXPECT_TRUE(Armed(seconds(2)));
    Advance(seconds(2));
    EXPECT_TRUE(Eventually([&] { return Pointer().LastKnownGoodVersion == "3.0.0"; }));
  };
  // 3.0.0 switched in, ready with a heartbeat every `interval_ms`.
  auto switched_and_beating = [this](Supervisor& s, int64_t interval_ms) {
    std::thread apply([&] { s.RestartAndApply(ctx_); });
    EXPECT_TRUE(Armed(seconds(2), 2));
    Advance(seconds(2));
    apply.join();
    EXPECT_TRUE(launcher_->WaitForStarts(2));
    EXPECT_TRUE(
        Eventually([&] { return s.NotifyAppReady({"3.0.0", Process(1)->PID(), "", Time(), interval_ms}).ok(); }));
  };
  const Case cases[] = {
      {"a crash rolls back at once to the version the update replaced, not to the one marked good",
       [&](Supervisor& s) {
         switched_and_ready(s);
         Process(1)->Exit(Error::New("signal: segmentation fault"));
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_EQ(launcher_->VersionAt(2), "2.0.0");
         EXPECT_EQ(Pointer().CurrentVersion, "2.0.0");
         const ipc::Status st = s.Status();
         EXPECT_EQ(st.RolledBackFrom, "3.0.0");
         EXPECT_EQ(st.RollbackReason, "killed by signal 11 after ready");
         EXPECT_NE(lines_->All().find("\"reason\":\"killed by signal 11 after ready\""), std::string::npos);
       }},
      {"a non-zero exit status says so",
       [&](Supervisor& s) {
         switched_and_ready(s);
         Process(1)->Exit(Error::New("exit status 4"));
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_EQ(launcher_->VersionAt(2), "2.0.0");
         EXPECT_EQ(s.Status().RollbackReason, "exited with status 4 after ready");
       }},
      {"three heartbeats missed: stopped and rolled back",
       [&](Supervisor& s) {
         switched_and_beating(s, 1000);
         Advance(seconds(1));
         EXPECT_TRUE(s.Heartbeat({"3.0.0", Process(1)->PID(), "", Time()}).ok());
         Advance(seconds(3));
         EXPECT_TRUE(Process(1)->Signals().empty());  // a second's slack
         Advance(seconds(1));
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         EXPECT_EQ(Process(1)->Signals(), std::vector<int>{SIGTERM});
         EXPECT_EQ(launcher_->VersionAt(2), "2.0.0");
         EXPECT_EQ(s.Status().RollbackReason, "missed three heartbeats after ready");
       }},
      {"three heartbeats missed outside probation: reported until it answers again",
       [&](Supervisor& s) {
         switched_and_beating(s, 60000);
         for (int minute = 0; minute < 11; ++minute) {  // past probation, beating all along
           Advance(std::chrono::minutes(1));
           EXPECT_TRUE(s.Heartbeat({"3.0.0", Process(1)->PID(), "", Time()}).ok());
         }
         const Time last = s.Status().LastHeartbeatAt;
         Advance(std::chrono::minutes(3) + seconds(1));
         EXPECT_TRUE(Process(1)->Signals().empty());
         EXPECT_TRUE(s.Status().NotRespondingSince.Equal(last));
         EXPECT_NE(lines_->All().find("app stopped responding"), std::string::npos);
         EXPECT_TRUE(s.Heartbeat({"3.0.0", Process(1)->PID(), "", Time()}).ok());
         EXPECT_TRUE(s.Status().NotRespondingSince.IsZero());
         EXPECT_EQ(launcher_->Count(), 2u);
       }},
      {"quit by the user: passed; a later crash is the app's own",
       [&](Supervisor& s) {
         switched_and_ready(s);
         Process(1)->Exit(Error());
         ASSERT_TRUE(Eventually([&] { return s.Inspect().phase == "idle"; }));
         s.Activate(ctx_);
         ASSERT_TRUE(launcher_->WaitForStarts(3));
         ASSERT_TRUE(Ready(2));
         Process(2)->Exit(Error::New("signal: segmentation fault"));
         ASSERT_TRUE(Eventually([&] { return s.Inspect().phase == "idle"; }));
         Advance(seconds(60));
         EXPECT_EQ(launcher_->Count(), 3u);
         EXPECT_EQ(Pointer().CurrentVersion, "3.0.0");
       }},
      {"ten minutes running: passed; a later crash is the app's own",
       [&](Supervisor& s) {
         switched_and_ready(s);
         Advance(std::chrono::minutes(10));
         Process(1)->Exit(Error::New("exit status 2"));
         ASSERT_TRUE(Eventually([&] { return s.Inspect().phase == "idle"; }));
         Advance(seconds(60));
         EXPECT_EQ(launcher_->Count(), 2u);
         EXPECT_EQ(Pointer().CurrentVersion, "3.0.0");
       }},
      {"a version that came without an update has no probation",
       [&](Supervisor& s) {
         Process(0)->Exit(Error::New("signal: segmentation fault"));
         ASSERT_TRUE(Eventually([&] { return s.Inspect().phase == "idle"; }));
         Advance(seconds(60));
         EXPECT_EQ(launcher_->Count(), 1u);
         EXPECT_EQ(Pointer().CurrentVersion, "2.0.0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    SetUp();
    c.run(StartReadyWithStaged());
    supervisor_.reset();
    TearDown();
  }
}

// The app a launcher before this one started is taken over: nothing new
// starts for it, and its exit is handled like any after ready.
TEST_F(SupervisorTest, AnAdoptedAppIsWatchedLikeALaunchedOne) {
  Supervisor& s = Make();
  auto adopted = std::make_shared<FakeProcess>(4242, true, true);
  AppRecord record;
  record.PID = 4242;
  record.Version = "2.0.0";
  ASSERT_TRUE(s.Adopt(adopted, record).ok());
  EXPECT_EQ(s.Inspect().phase, "running");
  EXPECT_TRUE(s.Heartbeat({"2.0.0", 4242, "", Time()}).ok());
  EXPECT_EQ(s.Heartbeat({"2.0.0", 77, "", Time()}).text(), "heartbeat pid mismatch");
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = run_ctx] { (void)s.Run(ctx); });
  EXPECT_EQ(s.Adopt(adopted, record).text(), "the app is already running or starting");
  // Run has made its decision (it started nothing) once its check tick is armed.
  ASSERT_TRUE(Eventually([&] { return !s.Inspect().timers.empty(); }));
  EXPECT_EQ(launcher_->Count(), 0u);
  // Its exit, with no status to tell, counts as a quit; the next activation starts the app.
  adopted->Exit(Error::New("exit status unknown"));
  ASSERT_TRUE(Eventually([&] { return s.Inspect().phase == "idle"; }));
  EXPECT_EQ(launcher_->Count(), 0u);
  s.Activate(ctx_);
  ASSERT_TRUE(launcher_->WaitForStarts(1));
  cancel();
  run.join();
}

}  // namespace
}  // namespace kestrilo::supervisor
