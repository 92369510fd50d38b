#include "launcher/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "ipc/server.h"
#include "ipc/session.h"
#include "launcher/entry_internal.h"
#include "testing/ipc_peers.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kestrilo::launcher {
namespace {

// A lookup that finds exactly `vars`.
EnvLookup LookupOf(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the lookup stays valid after the caller's map is gone.
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    // A missing name gives "", as ProcessEnvLookup does, so code under test cannot tell unset from
    // empty.
    return it == vars.end() ? std::string() : it->second;
  };
}

using std::chrono::milliseconds;

// Near misses matter as much as matches, because they must fall through to the normal mode. For
// example {"--apply-staged", "x"} has two arguments, so the check for one argument fails, and its
// first is not "--bootstrap-macos". The bootstrap flag alone must not select its mode either,
// since Main then reads args[1].
TEST(Entry, ModeByArgumentCountAndExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    Mode want;
  };
  const std::vector<Case> cases = {
      {{}, Mode::kNormal},
      {{"--auth-protect"}, Mode::kAuthStorage},
      {{"--auth-unprotect"}, Mode::kAuthStorage},
      {{"--AUTH-PROTECT"}, Mode::kNormal},
      {{"--auth-protect", "x"}, Mode::kNormal},
      {{"--apply-staged"}, Mode::kApplyStaged},
      {{"--apply-staged", "x"}, Mode::kNormal},
      {{"--bootstrap-macos", "1.2.3"}, Mode::kBootstrapMacOS},
      {{"--bootstrap-macos"}, Mode::kNormal},
      {{"--bootstrap-macos", "1.2.3", "x"}, Mode::kNormal},
      {{"x", "--apply-staged"}, Mode::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(ChooseMode(c.args), c.want);
  }
}

TEST(Entry, MillisecondsFromText) {
  struct Case {
    const char* text;
    Duration want;
  };
  const Case cases[] = {
      {"2500", milliseconds(2500)},
      {"+2500", milliseconds(2500)},
      {"1", milliseconds(1)},
      {"0", Duration(0)},
      {"-10", Duration(0)},
      {"1.5", Duration(0)},
      {"abc", Duration(0)},
      {" 2500", Duration(0)},
      {"2500 ", Duration(0)},
      {"", Duration(0)},
      {"+", Duration(0)},
      {"0x10", Duration(0)},
      {"9223372036854", milliseconds(9223372036854)},
      {"9223372036855", Duration(INT64_MAX)},  // capped, not wrapped
      {"9223372036854775807", Duration(INT64_MAX)},
      {"9223372036854775808", Duration(0)},  // not a 64-bit integer
      {"-9223372036854775808", Duration(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMillis(c.text), c.want);
  }
  EXPECT_EQ(durationFromEnv(LookupOf({{"KESTRILO_TEST_DURATION", "+2500"}}), "KESTRILO_TEST_DURATION"),
            milliseconds(2500));
  EXPECT_EQ(durationFromEnv(LookupOf({}), "KESTRILO_TEST_DURATION"), Duration(0));
}

// Runs the real launcher with the given arguments and environment.
test::Finished RunLauncher(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return test::Run(test::LauncherBin(), args, env);
}

// The one log line expected, with its timestamp checked and then left out.
::testing::AssertionResult IsOneLine(const std::string& got, const std::string& level, const std::string& message,
                                     const std::string& error) {
  const std::string head =
      R"({"context":{"error":")" + error + R"("},"level":")" + level + R"(","message":")" + message + R"(","ts":")";
  const std::string tail = "\"}\n";
  if (!got.starts_with(head) || !got.ends_with(tail) || got.size() != head.size() + 20 + tail.size()) {
    return ::testing::AssertionFailure() << "unexpected output: " << got;
  }
  std::string ts = got.substr(head.size(), 20);
  Result<Time> t = Time::Parse(ts);
  if (!t || t->Format() != ts || !ts.ends_with("Z")) return ::testing::AssertionFailure() << "bad ts: " << ts;
  return ::testing::AssertionSuccess();
}

// GoogleTest builds a new fixture object for each test, so no test sees another's session file,
// socket or layout.
class EntryProcess : public ::testing::Test {
 protected:
  test::TempDir tmp_{"kestrilo-entry"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(EntryProcess, AuthStorageModeFailsWithOneLine) {
  for (const char* flag : {"--auth-protect", "--auth-unprotect"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> env = test::InheritedEnv();
    env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + dir_);
    test::Finished r = RunLauncher({flag}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        IsOneLine(r.err, "error", "Windows auth storage operation failed", "Windows auth storage is unavailable"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
}

TEST_F(EntryProcess, ApplyStagedComputesPathsOnly) {
  std::vector<std::string> env = test::InheritedEnv();
  env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + dir_);
  test::Finished ok = RunLauncher({"--apply-staged"}, env);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  // Without the base directory the layout comes from DefaultAppPaths, whose error becomes status
  // 1. This holds only while InheritedEnv gives the launcher no home directory.
  test::Finished no_home = RunLauncher({"--apply-staged"}, test::InheritedEnv());
  EXPECT_EQ(no_home.status, 1);
  EXPECT_TRUE(IsOneLine(no_home.err, "error", "launcher paths failed", "user home is required"));
}

// The paths are worked out before the hand-off and the server, so their failure must be the only
// line logged.
TEST_F(EntryProcess, NormalModeWithoutHomeNeedsTheOverride) {
  test::Finished r = RunLauncher({}, test::InheritedEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLine(r.err, "error", "launcher paths failed", "user home is required"));
}

// A running launcher stand-in that counts the activations it is handed.
class CountingHandler : public ipc::CommandHandler {
 public:
  ipc::Status Activate(const Context&) override {
    ++activations;
    return Status();
  }
  ipc::Status ApplyOnRestart(const Context&) override { return Status(); }
  ipc::Status CheckNow(const Context&, const ipc::CheckNowRequest&) override { return Status(); }
  Error Heartbeat(const ipc::HeartbeatEvent&) override { return {}; }
  Error NotifyAppReady(const ipc::AppReadyEvent&) override { return {}; }
  ipc::Status RestartAndApply(const Context&) override { return Status(); }
  Error SetChannel(const std::string&) override { return {}; }
  ipc::Status Status() override {
    ipc::Status status;
    status.State = "idle";
    return status;
  }
  std::atomic<int> activations = 0;
};

TEST_F(EntryProcess, SecondStartHandsActivateToTheRunningLauncher) {
  // The child derives the same endpoint and session path from the same base directory; that is the
  // only link between the two processes.
  platform::AppPaths paths = platform::AppPathsFromBase(dir_);
  ASSERT_TRUE(files::MakeDirs(paths.LauncherDir, 0700).ok());
  auto handler = std::make_shared<CountingHandler>();
  ipc::Server server;
  server.Endpoint = endpointFor(paths);
  server.Token = "t0ken";
  server.Handler = handler;
  // Listening comes before the session file, as in Main, so whoever finds the file finds a server
  // behind it.
  ASSERT_TRUE(server.Start(Context::Background()).ok());
  ASSERT_TRUE(ipc::WriteSessionFile(sessionPathFor(paths), server.Endpoint, server.Token, Time::Now()).ok());

  std::vector<std::string> env = test::InheritedEnv();
  env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + dir_);
  test::Finished r = RunLauncher({}, env);
  EXPECT_EQ(r.status, 0);
  // A failed hand-off would log a warning here even if the start then went on.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(handler->activations.load(), 1);
  EXPECT_TRUE(server.Close().ok());
}

#ifdef __linux__
// Checks, while the launcher waits for the answer to "activate", what its
// standard descriptors refer to.
class DescriptorInspector : public CountingHandler {
 public:
  ipc::Status Activate(const Context& ctx) override {
    // The child may connect before posix_spawn has returned and the test has stored its pid. The
    // wait is bounded so that a pid that never arrives cannot block the server thread for good.
    TimePoint deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (pid.load() == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    MutexLock lock(mu);
    for (int fd = 0; fd <= 2; ++fd) {
      std::string link = "/proc/" + std::to_string(pid.load()) + "/fd/" + std::to_string(fd);
      std::error_code ec;
      std::filesystem::path target = std::filesystem::read_symlink(link, ec);
      // Any failed read is recorded as "closed". The links are read before the reply, while the
      // child still waits for it; once answered it may exit and its /proc entry would go.
      seen.push_back(ec ? "closed" : target.string());
    }
    return CountingHandler::Activate(ctx);
  }
  // Zero until the test has stored the child's process id.
  std::atomic<pid_t> pid = 0;
  std::vector<std::string> Seen() {
    // Returns a copy made under the lock, since the entries are written on a server thread.
    MutexLock lock(mu);
    return seen;
  }
  Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
};

TEST_F(EntryProcess, StartedWithoutStandardDescriptorsFillsThemWithTheNullDevice) {
  // Started with 0, 1 and 2 closed, the first thing the launcher opens would
  // take one of those numbers (here the socket of the activation hand-off), and
  // log lines would be written into it.
  platform::AppPaths paths = platform::AppPathsFromBase(dir_);
  ASSERT_TRUE(files::MakeDirs(paths.LauncherDir, 0700).ok());
  auto handler = std::make_shared<DescriptorInspector>();
  ipc::Server server;
  server.Endpoint = endpointFor(paths);
  server.Token = "t0ken";
  server.Handler = handler;
  ASSERT_TRUE(server.Start(Context::Background()).ok());
  ASSERT_TRUE(ipc::WriteSessionFile(sessionPathFor(paths), server.Endpoint, server.Token, Time::Now()).ok());

  // test::Run cannot start a program without standard descriptors.
  std::string arg0 = test::LauncherBin();
  ASSERT_FALSE(arg0.empty());
  std::vector<std::string> env_s = test::InheritedEnv();
  env_s.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + dir_);
  std::vector<char*> envp;
  // These pointers refer into env_s, which must not change or go away before the spawn.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The close actions run in the child only; the test keeps its own descriptors.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  // Lets Activate go on. Storing it after waitpid would leave the child unanswered until its 1200
  // ms hand-off deadline ran out.
  handler->pid = pid;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(server.Close().ok());

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(handler->activations.load(), 1);
  // Exactly three entries, for descriptors 0, 1 and 2 in that order.
  EXPECT_EQ(handler->Seen(), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}
#endif

TEST_F(EntryProcess, AStaleSessionIsReplacedWithoutAWordAndABadOneIsReported) {
  platform::AppPaths paths = platform::AppPathsFromBase(dir_);
  const std::string session = sessionPathFor(paths), endpoint = endpointFor(paths);
  std::vector<std::string> env = test::InheritedEnv();
  env.push_back("KESTRILO_LAUNCHER_BASE_DIR=" + dir_);
  // No version is installed: the pointer cannot be read and nothing starts.
  const std::string no_pointer = "open " + paths.CurrentPointerPath + ": no such file or directory";
  struct Case {
    const char* name;
    std::string session;  // the session file's content; none when empty
    bool socket;          // a socket file that nobody listens on
    std::string warning;  // the hand-off's error, when it is reported
  };
  const std::string whole = R"({"endpoint":")" + endpoint + R"(","token":"old","createdAt":"2026-05-17T08:30:00Z"})";
  const Case cases[] = {
      // What a launcher that was killed leaves behind.
      {"socket that nobody listens on", whole, true, ""},
      {"socket file gone", whole, false, ""},
      {"no session file", "", false, ""},
      {"session file cut short", whole.substr(0, whole.size() / 2), true, "..."},
      {"session file of another endpoint", R"({"endpoint":"/elsewhere","token":"old"})", true,
       "invalid launcher session"},
  };
  ASSERT_FALSE(files::MakeDirs(std::filesystem::path(session).parent_path().string(), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(session);
    std::filesystem::remove(endpoint);
    if (!c.session.empty()) {
      ASSERT_FALSE(files::WriteFileAtomic(session, c.session));
    }
    if (c.socket) {
      ASSERT_TRUE(files::MakeDirs(paths.LauncherDir, 0700).ok());
      ASSERT_TRUE(ipc::testing::MakeStaleSocket(endpoint));
    }
    test::Finished r = RunLauncher({}, env);
    EXPECT_EQ(r.status, 1);
    std::string rest = r.err;
    if (!c.warning.empty()) {
      const size_t nl = r.err.find('\n');
      ASSERT_NE(nl, std::string::npos) << r.err;
      const std::string first = r.err.substr(0, nl + 1);
      rest = r.err.substr(nl + 1);
      if (c.warning == "...") {
        EXPECT_NE(first.find(R"("level":"warn","message":"existing launcher activation unavailable")"),
                  std::string::npos)
            << first;
      } else {
        EXPECT_TRUE(IsOneLine(first, "warn", "existing launcher activation unavailable", c.warning));
      }
    }
    EXPECT_TRUE(IsOneLine(rest, "error", "launcher failed", no_pointer));
    // The start became the running launcher, and ending it took its files.
    EXPECT_FALSE(std::filesystem::exists(session));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(endpoint)));
  }
}

TEST(EntryConfig, FilledFromLayoutAndEnvironment) {
  platform::AppPaths paths = platform::AppPathsFromBase("/b");
  struct Case {
    std::map<std::string, std::string> env;
    std::string manifest, channel, app_path;
    std::vector<std::string> origins;
    Duration ready;
  };
  const std::string origin(releaseOrigin());
  const std::vector<Case> cases = {
      {{}, origin + "/desktop/mac/manifest.json", "stable", "", {origin}, Duration(0)},
      {{{"KESTRILO_LAUNCHER_MANIFEST_URL", "http://127.0.0.1:1/m.json"},
        {"KESTRILO_UPDATE_CHANNEL", "beta"},
        {"KESTRILO_ELECTRON_APP_PATH", "/dev/app"},
        {"KESTRILO_LAUNCHER_READY_TIMEOUT_MS", "2500"},
        {"KESTRILO_LAUNCHER_TEST_MODE", "1"}},
       "http://127.0.0.1:1/m.json",
       "beta",
       "/dev/app",
       {},
       milliseconds(2500)},
      {{{"KESTRILO_UPDATE_CHANNEL", ""}, {"KESTRILO_LAUNCHER_TEST_MODE", "true"}},
       origin + "/desktop/mac/manifest.json",
       "stable",
       "",
       {origin},
       Duration(0)},
      {{{"KESTRILO_LAUNCHER_TEST_MODE", "01"}},
       origin + "/desktop/mac/manifest.json",
       "stable",
       "",
       {origin},
       Duration(0)},
      {{{"KESTRILO_LAUNCHER_TEST_MODE", "1 "}},
       origin + "/desktop/mac/manifest.json",
       "stable",
       "",
       {origin},
       Duration(0)},
      {{{"KESTRILO_LAUNCHER_TEST_MODE", "yes"}},
       origin + "/desktop/mac/manifest.json",
       "stable",
       "",
       {origin},
       Duration(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    supervisor::Config config = BuildConfig(paths, "tok", "/b/Launcher/launcher.sock", LookupOf(c.env));
    EXPECT_EQ(config.ManifestURL, c.manifest);
    EXPECT_EQ(config.Channel, c.channel);
    // Set by the environment only when it names one: the default leaves the
    // app's choice in force.
    EXPECT_EQ(config.ChannelFromEnvironment, !LookupOf(c.env)("KESTRILO_UPDATE_CHANNEL").empty());
    EXPECT_EQ(config.AppPath, c.app_path);
    EXPECT_EQ(config.AllowedUpdateOrigins, c.origins);
    EXPECT_EQ(config.ReadyTimeout, c.ready);
    EXPECT_EQ(config.AppRoot, "/b/App");
    EXPECT_EQ(config.CurrentPointerPath, "/b/App/current.json");
    EXPECT_EQ(config.LauncherPath, "/b/Launcher/kestrilo-launcher");
    EXPECT_EQ(config.LauncherToken, "tok");
    EXPECT_EQ(config.IPCEndpoint, "/b/Launcher/launcher.sock");
    EXPECT_EQ(config.OS, "linux");
    EXPECT_EQ(config.UpdateRoot, "");
    EXPECT_EQ(config.Platform, "");
    EXPECT_EQ(config.GoodGrace, Duration(0));
    EXPECT_FALSE(config.ExitWithApp);
  }
  EXPECT_TRUE(releaseOrigin().starts_with("https://"));
  EXPECT_FALSE(releaseOrigin().ends_with("/"));
}

}  // namespace
}  // namespace kestrilo::launcher
